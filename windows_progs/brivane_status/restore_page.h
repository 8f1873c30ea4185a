// The page that signs the user in to the web restore: a local HTML page that posts the stored
// account to the site's login page as soon as the browser loads it. It carries the password, so
// it is made with a fresh name in the user's private temporary folder, readable by the user
// alone, every value HTML-escaped, and removed soon after the browser has read it.
#pragma once

#include <string>

namespace zarn {

// The page's text for the login address, user name and password.
std::string RestoreLoginPageText(const std::string& login_url, const std::string& site_root,
                                 const std::string& user_name, const std::string& password);
// Writes the page; its POSIX path, or empty when it could not be made.
std::string WriteRestoreLoginPage(const std::string& user_name, const std::string& password);
// Text with &, <, >, " and ' replaced by their entities.
std::string HtmlEscape(const std::string& text);

}  // namespace zarn
