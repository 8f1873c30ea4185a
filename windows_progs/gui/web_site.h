// Addresses of the service's web pages that the programs open. The host is the web server
// setting of the installation (core/server_settings.h); every page is reached over HTTPS.
#pragma once

#include <string>

namespace zarn {

// "https://<host>" with ":<port>" when the port is not 443.
std::string WebSiteRoot();
// WebSiteRoot() + "/error/": a page key is appended.
std::string ErrorPagesAddress();
std::string RestorePageAddress();  // .../restore.html
std::string LoginPageAddress();    // .../login
std::string SignUpPageAddress();   // .../registration
// The site's name as the windows show it ("Sign up at <name>"): its host.
std::string WebSiteName();

}  // namespace zarn
