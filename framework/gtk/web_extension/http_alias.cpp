// WebKit web-process extension of the GTK backend: requests of a page to the page form
// "http://S.localhost/..." of a custom scheme S go to "S://localhost/..." instead.
//
// WebKitGTK cannot take over "http", so without this a page that writes the absolute page form
// (an image, a frame, fetch, XMLHttpRequest, a script, a style sheet, a link or a form of the
// main frame) would send it to the network. Every request of a web page passes the page's
// "send-request" signal in the web process before it is sent; there the address is rewritten
// with the same mapping the UI process uses (uri_map.h), and the request reaches the scheme
// handler registered for S. The UI process hands the list of schemes over as the extension's
// initialization data (a GVariant of type "as").
//
// Built as a module of its own (pkg-config webkit2gtk-web-extension-4.1); WebKit loads every
// module of the folder that the UI process names in its "initialize-web-extensions" signal.
#include <webkit2/webkit-web-extension.h>

#include <string>
#include <vector>

#include "../uri_map.h"

namespace {

// The custom schemes, set once when the web process loads the extension and read on its main
// thread only, for the life of the process.
std::vector<std::string>& schemes() {
  static std::vector<std::string> list;
  return list;
}

gboolean on_send_request(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*,
                         gpointer) {
  const gchar* uri = webkit_uri_request_get_uri(request);
  // Most requests are not over http at all; those leave at once.
  if (!uri || g_ascii_strncasecmp(uri, "http://", 7) != 0) return FALSE;
  const std::string engine_uri = fw::gtk::to_engine_uri(uri, schemes());
  if (engine_uri != uri) webkit_uri_request_set_uri(request, engine_uri.c_str());
  return FALSE;  // the request goes on
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* user_data) {
  auto* data = const_cast<GVariant*>(user_data);
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE_STRING_ARRAY)) return;
  gsize n = 0;
  const gchar** list = g_variant_get_strv(data, &n);
  for (gsize i = 0; i < n; ++i) schemes().emplace_back(list[i]);
  g_free(list);
  if (schemes().empty()) return;
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
