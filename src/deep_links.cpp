/*
 * Routes app-opening URLs to the page. setup_deep_links registers the configured schemes, keeps
 * any URL given at startup as St::pending_url and listens for new-URL events.
 * handle_open_url_event checks the payload and passes its first URL to deliver_open_url. That URL
 * is either held as pending under St's mutex until page_ready is set, or run through
 * page_open_script in the main window.
 */
#include "deep_links.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "kvupdate/url.h"
#include "main_window.h"
#include "state.h"

namespace kvshell {

void setup_deep_links(const fw::App& app) {
  for (const std::string& scheme : app.config().deep_link_schemes()) {
    // Stops at the first scheme whose registration fails, so the schemes after it are not tried.
    if (!app.register_deep_link_scheme(scheme).ok()) break;
  }

  auto current = app.deep_link_current();
  if (current.ok() && current.value() && !current.value()->empty()) {
    std::string first = current.value()->front();
    auto st = app.state<St>();
    std::lock_guard lock(st->mutex);
    st->pending_url = std::move(first);
  }

  app.listen("deep-link://new-url",
             [app](const std::string& payload) { handle_open_url_event(app, payload); });
}

void handle_open_url_event(const fw::App& app, const std::string& payload) {
  // The JSON reader skips a leading byte-order mark and stops at a NUL byte as if the text
  // ended there; neither is JSON white space, so both make the payload something other than
  // one array.
  if (payload.rfind("\xef\xbb\xbf", 0) == 0 || payload.find('\0') != std::string::npos) return;
  auto json = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_array()) return;
  std::optional<std::string> first;
  for (const auto& element : json) {
    // One non-string or unparsable element drops the whole payload, not just that entry.
    if (!element.is_string()) return;
    auto url = kv::parse_url(element.get_ref<const std::string&>());
    if (!url.ok()) return;
    if (!first) first = url->href;
  }
  if (first) deliver_open_url(app, std::move(*first));
}

void deliver_open_url(const fw::App& app, std::string url) {
  auto st = app.state<St>();
  bool ready;
  {
    std::lock_guard lock(st->mutex);
    ready = st->page_ready;
    // A newer URL replaces any pending one, so only the latest waits.
    if (!ready) st->pending_url = std::move(url);
  }
  if (!ready) return;
  if (auto window = main_window(app)) (void)window->eval(page_open_script(url));
}

std::string page_open_script(const std::string& url) {
  // A JSON string is also a valid script string literal; the replace handler keeps invalid UTF-8
  // from throwing.
  const std::string quoted =
      nlohmann::json(url).dump(-1, ' ', /*ensure_ascii=*/false,
                               nlohmann::json::error_handler_t::replace);
  // The call is skipped when the page defines no kvOpen.
  return "window.kvOpen&&window.kvOpen(" + quoted + ")";
}

void handle_second_instance(const fw::App& app, std::vector<std::string> argv,
                            std::string /*cwd*/) {
  app.handle_cli_arguments(argv);
  if (auto window = main_window(app)) {
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
  }
}

}  // namespace kvshell
