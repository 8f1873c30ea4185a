/*
 * Builds the service's page addresses from the stored web host and port; every address starts from
 * WebSiteRoot, which reads the server settings again on each call.
 */
#include "gui/web_site.h"

#include "core/server_settings.h"

namespace zarn {

std::string WebSiteRoot() {
  const ServerSettings s = ReadServerSettings();
  std::string root = "https://" + s.web_host;
  if (s.web_port != 443) root += ":" + std::to_string(s.web_port);
  return root;
}

std::string ErrorPagesAddress() { return WebSiteRoot() + "/error/"; }
std::string RestorePageAddress() { return WebSiteRoot() + "/restore.html"; }
std::string LoginPageAddress() { return WebSiteRoot() + "/login"; }
std::string SignUpPageAddress() { return WebSiteRoot() + "/registration"; }
// Reads the host directly rather than going through WebSiteRoot, so the name has no scheme and no
// port.
std::string WebSiteName() { return ReadServerSettings().web_host; }

}  // namespace zarn
