#include "navigation.h"

#include <algorithm>
#include <optional>

#include "uri_map.h"

namespace fw::gtk {
namespace {

// Which frame navigates. WebKitGTK's policy request (2.50) carries no frame, and only the main
// frame's navigations belong to the navigation handler: a frame of a game page (a video, a store
// widget, a leaderboard and its forms) loads what the page asked for, as in any browser. The top
// document knows its own navigations, though: with WebKit's Navigation API switched on (for our
// script world only; the pages' own world does not see it), a script of ours in the top frame
// only hears the "navigate" event of every navigation the top document starts (links, forms,
// location, target=_top from a frame of its own origin) and posts its destination before WebKit
// asks the policy question. So:
// - a navigation over http or https that the top announced is the main frame's and is decided
//   when WebKit asks: a refused one is ignored then, before anything is sent or the page is left
//   (no beforeunload or pagehide, its loads and requests go on);
// - one that it did not announce is a frame's (or a navigation of the top that the top did not
//   start, such as one from a frame of another origin) and is let go. The handler is asked once
//   the main frame loads it: its main resource is announced right after the load starts
//   (resource-load-started; only the main frame's is the view's main resource), and a redirect
//   shows as REDIRECTED. A load refused there is cancelled when its answer arrives (or shows no
//   error page when there is none); its request has reached the server by then;
// - other schemes (the game's own, mailto:, file:, ...) never load into a frame from the network
//   and are decided when WebKit asks.
// WebKit bug 315275 asks for the frame in the policy decision.
bool is_network_uri(const std::string& uri) {
  return g_ascii_strncasecmp(uri.c_str(), "http:", 5) == 0 ||
         g_ascii_strncasecmp(uri.c_str(), "https:", 6) == 0;
}

// The script world and message channel of the announcements; pages cannot reach either.
constexpr const char* kWorld = "fw-navigation";
constexpr const char* kChannel = "fwNavigate";

// Announces the top document's navigations over http and https through the channel, each under
// an id of its own: {id, url}. A navigation that is cancelled or superseded before it starts
// aborts its event's signal, and the script withdraws it: {id, withdrawn: true}. Both messages
// leave before WebKit asks about the next navigation. Same-document navigations other than a new
// fragment (pushState, replaceState, a traversal within the document) ask nothing and are not
// announced. The page's own world never sees this script or its channel.
std::string announce_script() {
  return std::string(
             "(function(){var n=window.navigation,h=window.webkit&&webkit.messageHandlers.") +
         kChannel +
         ";if(!n||!h)return;var p=Math.random().toString(36).slice(2)+'.',c=0;"
         "n.addEventListener('navigate',function(e){var d=e.destination,u=d&&d.url;"
         "if(typeof u!=='string'||!/^https?:/i.test(u))return;"
         "if(d.sameDocument&&(!e.hashChange||e.navigationType==='traverse'))return;"
         "var id=p+(++c);h.postMessage({id:id,url:u});"
         "if(e.signal)e.signal.addEventListener('abort',function(){"
         "h.postMessage({id:id,withdrawn:true})},{once:true})})})();";
}

// The Navigation API's names on a window (WebKitGTK 2.50 has all but the precommit controller).
// A page world without them finds no API by any usual test ('navigation' in window, typeof, the
// interface objects).
constexpr const char* kNavigationApiNames[] = {
    "navigation",
    "Navigation",
    "NavigateEvent",
    "NavigationActivation",
    "NavigationCurrentEntryChangeEvent",
    "NavigationDestination",
    "NavigationHistoryEntry",
    "NavigationPrecommitController",
    "NavigationTransition",
};

// Runs in the page's own world, in every frame, before the page's scripts: removes the Navigation
// API that the backend switched on only for its own world. On a custom scheme WebKit lets a page
// intercept only fragment changes, so a router that prefers the API where it exists would turn
// each of its routes into a page load; pages keep the history API they had without it. Each world
// has its own window wrapper, so the backend's world keeps its `navigation`. Where a name cannot
// be deleted it is shadowed with undefined.
std::string hide_script() {
  std::string names;
  for (const char* name : kNavigationApiNames) {
    if (!names.empty()) names += ',';
    names += std::string("'") + name + "'";
  }
  return "(function(){var w=window,a=[" + names +
         "];for(var i=0;i<a.length;i++){var k=a[i];if(!(k in w))continue;"
         "try{delete w[k]}catch(e){}"
         "if(k in w)try{Object.defineProperty(w,k,{value:undefined,writable:true,"
         "configurable:true})}catch(e){}}})();";
}

// An announcement waits this long for its policy question, which follows within milliseconds.
// A withdrawal removes a cancelled one at once; this bound is the backstop for a navigation that
// ends otherwise before it asks.
constexpr gint64 kAnnouncementLifetimeUs = 10 * G_USEC_PER_SEC;
constexpr std::size_t kMaxAnnouncements = 16;

// The string property `name` of the message object `value`, or nullopt.
std::optional<std::string> string_property(JSCValue* value, const char* name) {
  JSCValue* property = jsc_value_object_get_property(value, name);
  std::optional<std::string> result;
  if (property && jsc_value_is_string(property)) {
    gchar* text = jsc_value_to_string(property);
    if (text) result = text;
    g_free(text);
  }
  if (property) g_object_unref(property);
  return result;
}

}  // namespace

PageNavigation::PageNavigation(NavigationHandler on_navigation, PageLoadHandler on_page_load,
                               const std::vector<std::string>& schemes)
    : on_navigation_(std::move(on_navigation)),
      on_page_load_(std::move(on_page_load)),
      schemes_(&schemes) {}

void PageNavigation::prepare(WebKitSettings* settings, WebKitUserContentManager* content) {
#if WEBKIT_CHECK_VERSION(2, 42, 0)
  bool available = false;
  bool switched_on = false;  // pages would not have the API without us
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "NavigationAPI") == 0) {
      switched_on = !webkit_feature_get_default_value(feature);
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
      available = true;
    }
  }
  webkit_feature_list_unref(features);
  // Without the Navigation API nothing is announced, and every navigation over the network is
  // checked when the main frame loads it.
  if (!available) return;
  // Pages see the engine as it is by default. The hiding script goes in first, so that it runs
  // before every other script of the page's world (user scripts run in the order they were added).
  if (switched_on) {
    WebKitUserScript* hide =
        webkit_user_script_new(hide_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, hide);
    webkit_user_script_unref(hide);
  }
  content_ = content;
  const std::string signal = std::string("script-message-received::") + kChannel;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(&PageNavigation::on_announcement), this);
  webkit_user_content_manager_register_script_message_handler_in_world(content, kChannel, kWorld);
  WebKitUserScript* script = webkit_user_script_new_for_world(
      announce_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
#else
  (void)settings;
  (void)content;
#endif
}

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
  if (content_) g_signal_handlers_disconnect_by_data(content_, this);
  view_ = nullptr;
  content_ = nullptr;
}

void PageNavigation::on_announcement(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                     gpointer self) {
  auto* w = static_cast<PageNavigation*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_object(value)) return;
  const std::optional<std::string> id = string_property(value, "id");
  if (!id || id->empty()) return;
  w->forget_old_announcements();
  JSCValue* withdrawn = jsc_value_object_get_property(value, "withdrawn");
  const bool withdrawal =
      withdrawn && jsc_value_is_boolean(withdrawn) && jsc_value_to_boolean(withdrawn);
  if (withdrawn) g_object_unref(withdrawn);
  if (withdrawal) {
    // Exactly that navigation, if WebKit has not asked about it yet; a later announcement of
    // the same address stays.
    w->erase_first([&](const Announcement& a) { return a.id == *id; });
    return;
  }
  const std::optional<std::string> engine_uri = string_property(value, "url");
  if (!engine_uri || !is_network_uri(*engine_uri)) return;
  if (w->announced_.size() == kMaxAnnouncements) w->announced_.pop_front();
  w->announced_.push_back({*id, *engine_uri, g_get_monotonic_time()});
}

void PageNavigation::forget_old_announcements() {
  const gint64 now = g_get_monotonic_time();
  while (!announced_.empty() && now - announced_.front().at_us > kAnnouncementLifetimeUs)
    announced_.pop_front();
}

bool PageNavigation::erase_first(const std::function<bool(const Announcement&)>& matches) {
  const auto it = std::find_if(announced_.begin(), announced_.end(), matches);
  if (it == announced_.end()) return false;
  announced_.erase(it);
  return true;
}

bool PageNavigation::take_announcement(const std::string& engine_uri) {
  forget_old_announcements();
  return erase_first([&](const Announcement& a) { return a.engine_uri == engine_uri; });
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
  // Not announced by the top document: a frame's navigation, or one that the main frame's load
  // checks.
  const bool main_frame_load =
      type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_network_uri(engine_uri);
  if (main_frame_load && !w->take_announcement(engine_uri)) return FALSE;
  if (w->on_navigation_(to_page_uri(engine_uri, *w->schemes_))) {
    // Allowed: WebKit goes on as usual, and the main frame's load of it needs no second look.
    if (main_frame_load) w->allowed_uri_ = engine_uri;
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void PageNavigation::check_main_frame_load(const std::string& engine_uri) {
  load_checked_ = true;
  if (!allowed_uri_.empty() && engine_uri == allowed_uri_) {
    allowed_uri_.clear();
    return;
  }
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

void PageNavigation::report_start(const std::string& engine_uri) {
  if (!start_pending_) return;
  start_pending_ = false;
  load_uri_ = engine_uri;
  if (on_page_load_) on_page_load_(PageLoadEvent::Started, to_page_uri(engine_uri, *schemes_));
}

// For a load that the page starts, the view keeps the old page's address until the load commits,
// so the address of a starting load comes from its main resource, which WebKit announces right
// after STARTED (and only the main frame's is the view's main resource).
void PageNavigation::on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource,
                                              WebKitURIRequest*, gpointer self) {
  auto* w = static_cast<PageNavigation*>(self);
  if (!w->start_pending_ || resource != webkit_web_view_get_main_resource(view)) return;
  const gchar* uri = webkit_web_resource_get_uri(resource);
  w->check_main_frame_load(uri ? uri : "");
  w->report_start(uri ? uri : "");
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
      w->load_uri_.clear();
      return;
    case WEBKIT_LOAD_REDIRECTED:
      // The view shows the new address already.
      w->check_main_frame_load(uri);
      return;
    case WEBKIT_LOAD_COMMITTED:
      w->report_start(uri);
      return;
    case WEBKIT_LOAD_FINISHED:
      break;
  }
  const bool refused = w->refused_load_;
  w->refused_load_ = false;
  if (w->hide_load_) {
    // A load refused before its start was reported ends unseen.
    w->hide_load_ = false;
    return;
  }
  if (refused) {
    // Refused after its start was reported: the view is back at the old page, but the load that
    // ends is the one that started.
    uri = w->load_uri_;
  } else if (uri.empty()) {
    // WebKit emits FINISHED after load-failed as well, so a failed load reports Finished here.
    // After a failure that never reached the page, the view has no address yet; the failed one
    // is what the handler is told.
    uri = w->failed_uri_;
  }
  w->failed_uri_.clear();
  w->report_start(uri);
  if (w->on_page_load_) w->on_page_load_(PageLoadEvent::Finished, to_page_uri(uri, *w->schemes_));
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
