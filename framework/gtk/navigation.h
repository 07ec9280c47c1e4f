// The navigations of one web view as the navigation and page-load handlers see them.
#pragma once

#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "framework/backend.h"

namespace fw::gtk {

class PageNavigation {
 public:
  // `schemes` are the backend's custom schemes and must outlive this object.
  PageNavigation(NavigationHandler on_navigation, PageLoadHandler on_page_load,
                 const std::vector<std::string>& schemes);
  PageNavigation(const PageNavigation&) = delete;
  PageNavigation& operator=(const PageNavigation&) = delete;

  // Main thread, before the view is made and before any other script is added to `content`:
  // switches on what the top document's announcements of its navigations need in `settings`,
  // adds the announcing script to `content`, and hides from the pages' own world what was
  // switched on for it.
  void prepare(WebKitSettings* settings, WebKitUserContentManager* content);
  // Main thread: follows the navigations of `view` from now on.
  void attach(WebKitWebView* view);
  // Main thread: stops following the view (it is being destroyed).
  void detach();

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*,
                                 gpointer self);
  static gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request,
                                  gpointer self);
  static void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource,
                                       WebKitURIRequest*, gpointer self);
  static void on_announcement(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer self);
  void forget_old_announcements();
  // Whether the top document announced a navigation to `engine_uri` (and forgets it); false for a
  // frame's navigation.
  bool take_announcement(const std::string& engine_uri);
  // Asks the navigation handler about the network address the main frame loads (or was
  // redirected to). A refusal hides the load from the page-load handler unless its Started was
  // reported already.
  void check_main_frame_load(const std::string& engine_uri);
  // Hands the Started of the main frame's current load, at `engine_uri`, to the page-load handler
  // (once per load).
  void report_start(const std::string& engine_uri);

  const NavigationHandler on_navigation_;
  const PageLoadHandler on_page_load_;
  const std::vector<std::string>* schemes_;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;  // when announcements are heard

  // Navigations over the network that the top document announced, oldest first; each is taken
  // when WebKit asks about it, or withdrawn by its id when it is cancelled before it asks.
  struct Announcement {
    std::string id;  // unique within the view's life
    std::string engine_uri;
    gint64 at_us;  // monotonic
  };
  std::deque<Announcement> announced_;
  // Removes the oldest announcement that `matches`; false when there is none.
  bool erase_first(const std::function<bool(const Announcement&)>& matches);

  std::string failed_uri_;  // of the load that failed last, until its FINISHED
  // The main frame's current load was refused by the navigation handler: it is cancelled when
  // its answer comes, and neither it nor its failure reaches the page-load handler or the view.
  bool refused_load_ = false;
  bool hide_load_ = false;      // refused before its start was reported: it reports nothing
  bool start_pending_ = false;  // a load started; its Started waits for its address
  bool load_checked_ = false;   // the main frame's current load was looked at
  std::string load_uri_;        // the address its Started reported
  // An announced navigation over the network that the handler allowed when WebKit asked; its
  // load is not asked about again.
  std::string allowed_uri_;
  std::string refused_host_;
};

}  // namespace fw::gtk
