// The real backend of the framework contract on Linux: GTK 3 and WebKitGTK (API 4.1).
//
// Implements:
// - Custom schemes: every scheme S registered with Builder::register_async_scheme is served
//   through webkit_web_context_register_uri_scheme and registered as secure (pages are secure
//   contexts) and CORS-enabled. The page form "http://S.localhost/..." is loaded as
//   "S://localhost/..."; scheme handlers, the navigation handler and the page-load handler
//   always see the page form. Method, headers and body reach the handler (the body is read
//   without blocking the main loop); the responder may be called from any thread and finishes
//   the request on the main loop with status, headers in the given order (the first
//   "content-type" also sets the MIME type) and body. Header lines that cannot be sent as given
//   (empty or non-token name, control characters) are left out.
// - Web-view windows: a GtkWindow holding the menu bar and a WebKitWebView; title, inner size
//   and minimum inner size (both of the web view's area, the menu bar comes on top), background
//   colour of window and web view, the configuration's default window icon, navigation handler
//   (the page's navigations and new windows; frames load on their own), page-load handler
//   (Started when WebKit starts a load, Finished when it ends, also after a failure). Closing
//   the last window ends the event loop with 0. All window operations may be
//   called from any thread; from other threads they are queued to the main loop.
//   is_fullscreen answers at once with the state the window system last reported. Page
//   scripts are WebKit user scripts of the page's world, injected at document start into all
//   frames.
// - Persistent web data: localStorage, IndexedDB, cookies and the cache live below
//   app_data_dir()/webview (owner-only), never in an ephemeral session. WebKit's network
//   process writes them; a value a page has set survives even a kill of this process.
// - Menus: a GtkMenuBar per window, labels taken literally (no mnemonics), accelerators
//   ("F11", "CmdOrCtrl+R" = Ctrl+R, "Ctrl+Shift+X", ...; an unknown one makes set_menu fail),
//   the predefined quit item (ends the event loop with 0, no shortcut of its own), submenus,
//   separators. A menu set before a window exists is attached to every window built later.
// - Single instance: GApplication uniqueness on the D-Bus session bus under the identifier; a
//   later start hands its argument list and working folder to the first and ends once the
//   first instance's event loop has passed them to the handler. The hand-over comes before the
//   display is opened, before any folder is created and before any WebKit object exists
//   (Backend::open does all of that), so a second start without a display hands over as well.
//   The GApplication is registered and serves later starts on a thread of its own, with a main
//   context of its own; the handler runs on the main thread. A later start ends with status 0
//   only once the running instance has taken its argument list. An instance whose event loop
//   has ended or has been asked to end (Application::exit, the last window closed) takes no
//   more later starts: it keeps them unanswered until its process has left the bus. A later
//   start that the running instance leaves unanswered in this way, or whose running instance
//   leaves the bus while the start registers, registers again (three registrations at most)
//   and, now that the old process is gone, goes on as the first instance with its own argument
//   list. The registration, the hand-over and GTK's own use of the session bus share one
//   connection (GLib's shared one, held for the life of the process).
// - Folders: XDG folder variables that are not absolute paths are removed from the environment
//   in Backend::init, so GLib, GIO, GTK, WebKit and the framework's defaults all ignore them
//   alike (web data, the desktop entry, mimeapps.list, caches).
// - Deep links: $XDG_DATA_HOME/applications/<identifier>.desktop (Exec=<this executable> %u),
//   made the default handler of "x-scheme-handler/<scheme>" through GIO (mimeapps.list in
//   $XDG_CONFIG_HOME). One entry lists every scheme registered during the run.
// - Opener: g_app_info_launch_default_for_uri, on the calling thread.
//
// Partly implements:
// - Browser arguments: "--autoplay-policy=..." maps to WebKit's autoplay policy; Chromium and
//   WebView2 feature switches (--disable-features=...) have no WebKit counterpart and are
//   ignored.
// - Background throttling off: turns off WebKit's timer throttling and CSS-animation suspension
//   for hidden pages (WebKit features HiddenPageDOMTimerThrottling and
//   HiddenPageCSSAnimationSuspension, WebKitGTK 2.42 and later); WebKit still pauses
//   requestAnimationFrame while a page is not shown.
// - The navigation handler is asked for the page's navigations and new-window requests, never
//   for a frame inside the page. WebKitGTK's policy API does not tell which frame navigates, so
//   the backend switches on WebKit's Navigation API (feature "NavigationAPI", status "testable"
//   in 2.50) and a script of its own, in the top frame only and in a script world of its own,
//   announces each navigation over http or https that the top document starts. Pages do not
//   see the API that was switched on for this: a script in their own world, in every frame and
//   before any other script (page scripts included), removes `navigation` and the API's
//   interface objects (Navigation, NavigateEvent, ...) from the window, so a page finds the
//   engine as it is by default (an engine that offers the API by default keeps it for pages).
//   WebKit asks the policy question right after an announcement; an announced navigation is
//   decided then, before any request leaves or the page is left (a refused one fires no
//   beforeunload and stops none of the page's loads). A navigation that is cancelled or
//   superseded after its announcement, before it asks, withdraws exactly that announcement at
//   once (each has an id of its own), so a frame's navigation to the same address is not taken
//   for it; same-document navigations that never ask (pushState, a traversal within the page)
//   are not announced, and an announcement that finds no question otherwise is forgotten after
//   10 s. A navigation over http or https that was
//   not announced is a frame's and loads; should it be the main frame's after all (a navigation
//   of the top started by a frame of another origin, or a redirect of an allowed load), the
//   handler is asked once the main frame loads it, and a refused load is cancelled when its
//   answer comes and shows nothing, but its request (a form's data too) has reached the server
//   by then. Other schemes are asked about when WebKit asks, in every frame (an iframe of a
//   mailto: address reaches the handler). Page-load Started and Finished carry the address of
//   the load (Started comes when that address is known, right after WebKit starts the load). A
//   new window that the handler allows is not opened (pages cannot open windows here).
// - Request headers come in libsoup's order, which keeps well-known headers (Range,
//   Content-Type, ...) apart from the others; names and values are as sent.
// - The page form written absolutely: WebKitGTK cannot take over "http", so a web-process
//   extension of the backend (libfw_http_alias.so, from GtkBackendOptions::web_extensions_dir)
//   rewrites each request of a page whose address has the scheme http and the host
//   "S.localhost" (any case, any port, with or without user info) to "S://localhost/..." with
//   the same path, query and fragment before WebKit sends it. So the page's own navigations
//   (links, location, forms with their body), frames, images, scripts, style sheets, media,
//   fetch, XMLHttpRequest, EventSource, sendBeacon and a worker's fetch reach the handler, and
//   the navigation and page-load handlers see the page form. The document itself has the
//   engine form (location.href "S://localhost/..."), so fetch and XMLHttpRequest of the page
//   form are cross-origin and need "access-control-allow-origin" in the answer. Not covered:
//   WebSocket ("ws://S.localhost"), https and other schemes with that host (they go to the
//   network). When the module is missing, the backend writes one line on standard error and
//   those addresses go to the network too; relative addresses always reach the handler.
// - The working folder handed over by a second start is the one GLib reports for that process
//   (g_get_current_dir, which prefers $PWD when it names the same folder).
// - A later start is handed over at most once per process: GLib leaves the object that
//   receives the hand-over's replies on the session-bus connection, and a second hand-over over
//   it would end the process. When the running instance ended before it took the start and
//   another instance took the name meanwhile, the start ends with an error ("... this start was
//   not handed over"; status 1 in the shell). A later start waits for an ending instance's
//   process to exit for at most GtkBackendOptions::hand_over_limit.
// - Without a D-Bus session bus every start behaves as the first instance (GLib's behaviour).
//   When the session bus does not answer within GtkBackendOptions::hand_over_limit, a start
//   goes on as the first instance too, with one line on standard error. GTK and WebKit use
//   that bus themselves and wait for it without limit, so such a start shows its window only
//   once the bus answers; a bus that still has not answered session_bus_grace later (one
//   minute in all by default) ends the start with status 1 and a second line.
//
// Lacks: nothing else of the contract.
//
// Environment: no sandbox or compositing switch is needed, also not as root under Xvfb
// (WebKitGTK 2.50 on Debian 12). GTK's accessibility bridge (while the display is opened) and
// WebKit's helper processes ask the session bus for the accessibility bus; NO_AT_BRIDGE=1
// avoids that where it is not wanted.
//
// Threads: make_gtk_backend() may be called on any thread. Backend::init records the calling
// thread as the main thread; Application::run must be called on that same thread, and
// create_window and set_menu only there.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "framework/backend.h"

namespace fw {

struct GtkBackendOptions {
  // How long each step of the single-instance facility may take; GLib itself waits without
  // limit. Registering on the session bus: when the bus does not answer in time, this start
  // writes "could not check for another instance of <identifier>: no answer from the D-Bus
  // session bus within <n> ms; going on as the first instance" to standard error and goes on
  // as the first instance. When another instance owns the name but does not answer (GLib asks
  // it for its actions while registering) or does not take the argument list in time, the
  // process writes "the running instance of <identifier> did not take over this start" and
  // ends with status 1. A running instance takes a later start's argument list once its event
  // loop runs, after its setup hook, which may take a while on a first start. A running
  // instance that is ending answers a later start only by leaving the bus when its process
  // exits; the same limit applies to that wait.
  std::chrono::milliseconds hand_over_limit{30000};
  // How much longer a start that went on as the first instance without an answer from the
  // session bus waits for that bus. GTK and WebKit use the same bus and wait for it without
  // limit (the accessibility bridge while the display is opened, GTK's file-transfer portal
  // while a web view is made), so such a start cannot get to its window before the bus
  // answers. When the bus has not answered and the setup hook has not returned within
  // hand_over_limit + session_bus_grace, the process writes "could not start <identifier>: no
  // answer from the D-Bus session bus within <n> ms (GTK and WebKit wait for it too)" and ends
  // with status 1. Once the setup hook has returned, a bus that never answers no longer ends
  // the process.
  std::chrono::milliseconds session_bus_grace{30000};
  // The folder of the backend's web-process extension (the module libfw_http_alias.so, which
  // sends a page's requests to "http://S.localhost/..." to the scheme S). Empty: the folder
  // "webkit-extensions" beside the running executable. When the module is not there, the
  // backend writes one line on standard error and works on without it.
  std::string web_extensions_dir{};
};

// A new GTK/WebKitGTK backend. Nothing touches GTK until Backend::open, which fails with a
// readable text when no display can be opened.
std::unique_ptr<Backend> make_gtk_backend(GtkBackendOptions options = {});

}  // namespace fw
