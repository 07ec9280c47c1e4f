// The real backend of the framework contract on Linux: GTK 3 and WebKitGTK (API 4.1).
//
// Implements:
// - Custom schemes: every scheme registered with Builder::register_async_scheme is served
//   through webkit_web_context_register_uri_scheme and registered as secure and CORS-enabled.
//   The page form "http://S.localhost/..." is loaded as "S://localhost/..."; handlers, the
//   navigation handler and the page-load handler always see the page form. Method, headers and
//   body reach the handler; the responder may be called from any thread and finishes the
//   request on the main loop with status, headers (in the given order) and body.
// - Web-view windows: GtkWindow with a WebKitWebView below the menu bar; title, inner size
//   (the web view's area), minimum inner size, background colour of window and web view, the
//   default window icon of the configuration, navigation handler (all navigation and
//   new-window actions, before they start), page-load handler (Started when a load starts,
//   Finished when it ends, also after a failure). Closing the last window ends the event loop
//   with 0. All window operations may be called from any thread.
// - Persistent web data: localStorage, IndexedDB, cookies and the cache live in
//   app_data_dir()/webview, never in an ephemeral session.
// - Menus: a GtkMenuBar per window with accelerators ("F11", "CmdOrCtrl+R", ...), the
//   predefined quit item (ends the event loop with 0), submenus and separators. A menu set
//   before a window exists is attached to every window built later.
// - Single instance: GApplication uniqueness on the D-Bus session bus under the identifier; a
//   later start hands its argument list and working folder to the first and ends.
// - Deep links: $XDG_DATA_HOME/applications/<identifier>.desktop, made the default handler of
//   "x-scheme-handler/<scheme>" through GIO.
// - Opener: g_app_info_launch_default_for_uri.
//
// Partly implements:
// - Browser arguments: "--autoplay-policy=..." maps to WebKit's autoplay policy; Chromium
//   feature switches (--disable-features=...) have no WebKit equivalent and are ignored.
// - Background throttling off: turns off WebKit's timer throttling and CSS-animation suspension
//   of hidden pages; WebKit still stops animation frames of a page that is not shown.
// - Request headers arrive in libsoup's order, which keeps well-known headers (Range,
//   Content-Type, ...) apart from the others, so their order relative to each other may differ
//   from the wire.
// - Only the main frame's documents and the page's requests of "S://localhost" reach a scheme
//   handler: WebKitGTK cannot intercept "http", so a page that writes the absolute address
//   "http://S.localhost/..." into a request or a link reaches the network instead. Relative
//   addresses work.
// - The single-instance facility passes the working folder as GLib reports it for the second
//   process (g_get_current_dir), which equals the one given unless a symbolic link is involved.
// - Without a D-Bus session bus every start behaves as the first instance (GLib's behaviour).
//
// Lacks: nothing of the contract; windows opened by pages (window.open, target=_blank) are not
// created: such navigations go through the navigation handler and are otherwise dropped.
//
// Threads: make_gtk_backend() may be called on any thread; Backend::init and everything the
// contract marks "main thread" must run on the thread that calls Application::run.
#pragma once

#include <memory>

#include "framework/backend.h"

namespace fw {

// A new GTK/WebKitGTK backend. Nothing touches GTK until Backend::init, which fails with a
// readable text when no display can be opened.
std::unique_ptr<Backend> make_gtk_backend();

}  // namespace fw
