/*
 * Builds the main window and the two callbacks it carries: a navigation filter and a page-load
 * handler. The handler is the second half of the deep-link handshake with deliver_open_url. On a
 * finished load it marks the page ready and takes any pending URL under St::mutex. It then passes
 * that URL to a detached thread, which waits 800 ms and calls deliver_open_url. That call stores
 * the URL again if the page is no longer ready by then.
 */
#include "main_window.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "deep_links.h"
#include "kvupdate/url.h"
#include "state.h"

namespace kvshell {

fw::WindowConfig main_window_config(const fw::App& app) {
  // The start address goes through the URL parser so the window gets its serialized href; a parse
  // failure is reported through fw::panic.
  auto page = kv::parse_url(std::string("http://kvgame.localhost") + "/index.html");
  if (!page.ok()) fw::panic("the main window's page address does not parse: " + page.error());

  fw::WindowConfig w;
  w.label = "main";
  w.url = page->href;
  w.title = "Kolvastrend";
  w.inner_size = fw::LogicalSize{1280, 800};
  w.min_inner_size = fw::LogicalSize{480, 320};
  w.additional_browser_args = std::string(kMainBrowserArgs);
  w.background_color = WINDOW_BACKGROUND;
  w.background_throttling = false;
  // Both callbacks capture `app` by value, so they do not depend on the caller's App object
  // staying alive.
  w.on_navigation = [app](const std::string& target) { return allow_navigation(app, target); };
  w.on_page_load = [app](fw::PageLoadEvent event, const std::string& target) {
    handle_page_load(app, event, target);
  };
  return w;
}

fw::Status build_main_window(const fw::App& app) {
  auto window = app.build_window(main_window_config(app));
  if (!window.ok()) return window.status();
  return fw::Status();
}

bool allow_navigation(const fw::App& app, const std::string& url) {
  auto parsed = kv::parse_url(url);
  if (!parsed.ok()) return false;
  const kv::Url& u = *parsed;
  if (u.scheme == "kvgame") return true;
  // The host must match exactly after parsing, so kvgame.localhost.example.com is refused, while
  // any scheme on kvgame.localhost passes.
  if (u.host && *u.host == "kvgame.localhost") return true;
  if (u.scheme == "about" || u.scheme == "blob" || u.scheme == "data") return true;
  if (u.scheme == "https" || u.scheme == "http" || u.scheme == "mailto") {
    (void)app.open_url(u.href);
    return false;
  }
  return false;
}

void handle_page_load(const fw::App& app, fw::PageLoadEvent event, const std::string& /*url*/) {
  if (event != fw::PageLoadEvent::Finished) return;
  auto st = app.state<St>();
  std::optional<std::string> taken;
  {
    std::lock_guard lock(st->mutex);
    st->page_ready = true;
    // Setting page_ready and taking the URL in one locked section means a concurrent
    // deliver_open_url either stores its URL first, and it is taken here, or sees page_ready and
    // evaluates at once. Either way the link is neither lost nor delivered twice.
    taken = std::exchange(st->pending_url, std::nullopt);
  }
  if (!taken) return;
  try {
    // The delivery runs on its own thread so the 800 ms wait does not block the main thread; a
    // failure to start that thread is reported through fw::panic.
    std::thread(deliver_open_url_later, app, std::move(*taken)).detach();
  } catch (const std::exception& e) {
    fw::panic(std::string("unable to start the deep-link delivery thread: ") + e.what());
  }
}

void deliver_open_url_later(fw::App app, std::string url) {
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  deliver_open_url(app, std::move(url));
}

std::optional<fw::Window> main_window(const fw::App& app) { return app.get_window("main"); }

}  // namespace kvshell
