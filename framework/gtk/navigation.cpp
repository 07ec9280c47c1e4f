#include "navigation.h"

#include "uri_map.h"

namespace fw::gtk {
namespace {

// Loads over the network that WebKit asks about without saying which frame navigates. The
// policy API of WebKitGTK (2.50) does not tell a sub-frame's navigation from the main frame's,
// and only the main frame's navigations belong to the navigation handler: a frame of a game
// page (a video, a store widget, a leaderboard and its forms) loads what the page asked for, as
// in any browser. So a navigation over http or https is let go when WebKit asks, and the
// handler is asked once the main frame loads it: its main resource is announced right after the
// load starts (resource-load-started; only the main frame's is the view's main resource), and a
// redirect shows as REDIRECTED. A refused load is cancelled when its answer arrives (or shows no
// error page when there is none), before anything of it is shown; its request has reached the
// server by then. Other schemes (the game's own, mailto:, file:, ...) never load into a frame
// from the network and are decided when WebKit asks, as before. WebKit bug 315275 asks for the
// frame in the policy decision.
bool is_network_uri(const std::string& uri) {
  return g_ascii_strncasecmp(uri.c_str(), "http:", 5) == 0 ||
         g_ascii_strncasecmp(uri.c_str(), "https:", 6) == 0;
}

}  // namespace

PageNavigation::PageNavigation(NavigationHandler on_navigation, PageLoadHandler on_page_load,
                               const std::vector<std::string>& schemes)
    : on_navigation_(std::move(on_navigation)),
      on_page_load_(std::move(on_page_load)),
      schemes_(&schemes) {}

void PageNavigation::attach(WebKitWebView* view) {
  view_ = view;
  g_signal_connect(view, "decide-policy", G_CALLBACK(&PageNavigation::on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(&PageNavigation::on_load_changed), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(&PageNavigation::on_load_failed), this);
  g_signal_connect(view, "authenticate", G_CALLBACK(&PageNavigation::on_authenticate), this);
  g_signal_connect(view, "resource-load-started",
                   G_CALLBACK(&PageNavigation::on_resource_load_started), this);
}

void PageNavigation::detach() {
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  view_ = nullptr;
}

gboolean PageNavigation::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<PageNavigation*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The answer to a main-frame load that the navigation handler refused is never shown. A
    // load whose main resource went unannounced is asked about here, before it can show.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    if (!w->load_checked_) {
      WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
      const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      w->check_main_frame_load(uri ? uri : "");
    }
    if (!w->refused_load_) return FALSE;  // WebKit's default
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  if (!w->on_navigation_) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string engine_uri = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_network_uri(engine_uri))
    return FALSE;  // the main frame's load is checked when it starts; a frame's is not
  if (w->on_navigation_(to_page_uri(engine_uri, *w->schemes_)))
    return FALSE;  // allowed: WebKit goes on as usual
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void PageNavigation::check_main_frame_load(const std::string& engine_uri) {
  load_checked_ = true;
  if (refused_load_ || !on_navigation_ || !is_network_uri(engine_uri)) return;
  if (on_navigation_(to_page_uri(engine_uri, *schemes_))) return;
  refused_load_ = true;
  // Refused before its start was reported, the load reports nothing; after, it still ends with
  // Finished.
  if (start_pending_) {
    start_pending_ = false;
    hide_load_ = true;
  }
  GUri* parsed = g_uri_parse(engine_uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  refused_host_ = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  if (parsed) g_uri_unref(parsed);
}

void PageNavigation::report_start() {
  if (!start_pending_) return;
  start_pending_ = false;
  if (on_page_load_) on_page_load_(PageLoadEvent::Started, to_page_uri(started_uri_, *schemes_));
}

// The view's address changes only when a load commits, so the address of a starting load comes
// from its main resource, which WebKit announces right after STARTED (and only the main
// frame's is the view's main resource).
void PageNavigation::on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource,
                                              WebKitURIRequest*, gpointer self) {
  auto* w = static_cast<PageNavigation*>(self);
  if (!w->start_pending_ || resource != webkit_web_view_get_main_resource(view)) return;
  const gchar* uri = webkit_web_resource_get_uri(resource);
  w->check_main_frame_load(uri ? uri : "");
  w->report_start();
}

void PageNavigation::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<PageNavigation*>(self);
  std::string uri;
  if (const gchar* current = webkit_web_view_get_uri(view)) uri = current;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // A new load of the main frame; one that was refused before it is over.
      w->refused_load_ = w->hide_load_ = w->load_checked_ = false;
      w->start_pending_ = true;
      w->started_uri_ = uri;
      return;
    case WEBKIT_LOAD_REDIRECTED:
      // The view shows the new address already.
      w->check_main_frame_load(uri);
      return;
    case WEBKIT_LOAD_COMMITTED:
      w->report_start();
      return;
    case WEBKIT_LOAD_FINISHED:
      break;
  }
  w->refused_load_ = false;
  if (w->hide_load_) {
    // A load refused before its start was reported ends unseen.
    w->hide_load_ = false;
    return;
  }
  w->report_start();
  if (!w->on_page_load_) return;
  // WebKit emits FINISHED after load-failed as well, so a failed load reports Finished here.
  // After a failure that never reached the page, the view has no address yet; the failed one
  // is what the handler is told.
  if (uri.empty()) uri = w->failed_uri_;
  w->failed_uri_.clear();
  w->on_page_load_(PageLoadEvent::Finished, to_page_uri(uri, *w->schemes_));
}

gboolean PageNavigation::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri,
                                        GError*, gpointer self) {
  auto* w = static_cast<PageNavigation*>(self);
  // A refused load shows no error page: the page that was there stays.
  if (w->refused_load_) return TRUE;
  w->failed_uri_ = failing_uri ? failing_uri : "";
  return FALSE;  // WebKit shows its error page
}

gboolean PageNavigation::on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request,
                                         gpointer self) {
  auto* w = static_cast<PageNavigation*>(self);
  // A refused load asks for no password (the request names no frame, only the host).
  const gchar* host = webkit_authentication_request_get_host(request);
  if (w->refused_load_ && host && w->refused_host_ == host) {
    webkit_authentication_request_cancel(request);
    return TRUE;
  }
  return FALSE;  // WebKit's own dialog
}

}  // namespace fw::gtk
