/*
 * Builds a page whose form posts the user name and password to the login address as soon as it
 * loads, and writes it to a user temporary file. Every inserted value goes through HtmlEscape, so
 * a quote or angle bracket cannot end an attribute or a tag.
 */
#include "brivane_status/restore_page.h"

#include <cstdio>

#include "gui/web_site.h"
#include "platform/user_temp_files.h"

namespace zarn {

// Works in one pass; the reserve is only a lower bound, since each entity is longer than its
// character.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string RestoreLoginPageText(const std::string& login_url, const std::string& site_root,
                                 const std::string& user_name, const std::string& password) {
  char length[16];
  // The root's length as at least four zero-padded digits, e.g. a 23-character root gives "0023".
  std::snprintf(length, sizeof length, "%04zu", site_root.size());
  std::string page =
      "<html><head><script type=\"text/javascript\">function postBack(){document.forms['theForm']"
      ".submit();}</script></head>\n<body onload=\"postBack()\">\n<form name=\"theForm\" "
      "method=\"post\" action=\"" +
      HtmlEscape(login_url) + "\">\n";
  // The length in the comment counts site_root before escaping.
  page += "<!-- saved from url=(" + std::string(length) + ")" + HtmlEscape(site_root) + " -->\n";
  page += "<input type=\"hidden\" name=\"username\" value=\"" + HtmlEscape(user_name) + "\">\n";
  page += "<input type=\"hidden\" name=\"password\" value=\"" + HtmlEscape(password) + "\">\n";
  page += "<input type=\"hidden\" name=\"dest\" value=\"/send\">\n";
  page += "</form></body></html>\n";
  return page;
}

std::string WriteRestoreLoginPage(const std::string& user_name, const std::string& password) {
  std::string path;
  const std::string page = RestoreLoginPageText(LoginPageAddress(), WebSiteRoot(), user_name, password);
  // A non-zero result from CreateUserTempFile means no page was written, and the caller gets an
  // empty path.
  if (platform::CreateUserTempFile(".html", page, &path) != 0) return std::string();
  return path;
}

}  // namespace zarn
