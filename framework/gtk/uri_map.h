// Page addresses of the application's own schemes and the addresses WebKitGTK uses for them.
//
// A page of the scheme S is addressed as "http://S.localhost/..." (the form the shell, the
// navigation handler and the page-load handler see). WebKitGTK cannot serve a custom scheme
// under "http", so the web view loads "S://localhost/..." instead, which reaches the handler
// registered with webkit_web_context_register_uri_scheme. These two functions are the only
// place where one form is turned into the other.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fw::gtk {

// "http://S.localhost[/path][?query][#fragment]" for a scheme S of `schemes` becomes
// "S://localhost/path?query#fragment" ("/" when the path is empty). Scheme and host are matched
// without regard to case. User info and a port are dropped: the host alone names the scheme, as
// a navigation filter that looks at the host sees it. Anything else (another host, https) is
// returned unchanged. The web-process extension rewrites requests with this same function.
std::string to_engine_uri(std::string_view page_uri, const std::vector<std::string>& schemes);

// The inverse: "S://localhost[/path]..." for a scheme S of `schemes` becomes
// "http://S.localhost/path..."; anything else is returned unchanged.
std::string to_page_uri(std::string_view engine_uri, const std::vector<std::string>& schemes);

}  // namespace fw::gtk
