// The headless backend: an in-process backend with no window system, for tests.
//
// Implements: the whole backend contract (framework/backend.h) deterministically.
//   - Scheme requests: HeadlessDriver::request hands a request to the registered handler on the
//     calling thread and waits, with a timeout, for the responder's answer from any thread.
//   - Windows: built from their WindowConfig and kept as records; unminimize, show, set_focus
//     and set_fullscreen are recorded in order, the full-screen state is kept, eval records the
//     script. The navigation and page-load handlers run when the driver says a navigation or a
//     page load happens.
//   - Menu: set_menu keeps the last installed menu; the driver chooses items by id, or the
//     predefined quit item.
//   - Single instance: whether another instance "runs" is a driver setting; a hand-over records
//     the handed argument list and folder. Later starts arrive through second_start.
//   - Deep links and opener: registrations and opened URLs are recorded, nothing reaches the
//     system.
//   - Folders: the resource, data and roaming folders are driver settings, so a test never
//     touches the real home folder; an unset folder is an error.
// Simulates: the event loop. Application::run runs the setup hook and returns at once (0, or 1
//   after the setup-failure message on standard error; the code given to App::exit during
//   setup wins). The thread that then calls the driver's inputs acts as the main thread.
// Lacks: web content. Scripts are recorded, never run; nothing is rendered; additional browser
//   arguments, colours, sizes, background throttling and page scripts are only recorded with
//   the window.
//
// Failures: fail_next(operation) makes the next call of that backend operation fail with an
// error text, so tests can reach the error paths of the shell.
//
// Threads: every method of HeadlessDriver may be called from any thread. Inputs (request,
// page_load, navigate, second_start, menu_event, choose_quit, close_window) are serialised, one
// at a time, like events of a main loop; handlers run on the thread that made the input. The
// records may be read while other threads evaluate scripts or answer requests.
//
// Many backends may live in one process; each has its own driver and shares nothing.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/backend.h"
#include "framework/framework.h"

namespace fw {

class HeadlessDriver {
 public:
  HeadlessDriver();
  ~HeadlessDriver();
  HeadlessDriver(const HeadlessDriver&) = delete;
  HeadlessDriver& operator=(const HeadlessDriver&) = delete;

  // ----- Settings (before build(), or whenever a test wants them changed)

  // true: another instance of this identifier "runs", so hand_over_to_running_instance
  // records the argument list and answers true.
  void set_running_instance(bool running);
  void set_resource_dir(std::filesystem::path dir);
  // The data folder; app_data_dir answers it joined with the identifier.
  void set_data_home(std::filesystem::path dir);
  void set_roaming_dir(std::filesystem::path dir);
  // The next call of `operation` fails with `error`. Operations: "init", "hand_over", "open",
  // "create_window", "set_menu", "open_url", "register_url_scheme", "resource_dir",
  // "app_data_dir", "roaming_dir", and the window operations "unminimize", "show",
  // "set_focus", "is_fullscreen", "set_fullscreen", "eval" (of any window). Several calls
  // queue up. An unknown name is a panic.
  void fail_next(const std::string& operation, std::string error = "injected failure");

  // ----- Inputs

  // Hands one request of `scheme` to its handler and waits up to `timeout` for the answer.
  // Error when the application is gone, no handler is registered for `scheme`, or no answer
  // came in time (the request then stays open; a late answer is dropped).
  Result<SchemeResponse> request(const std::string& scheme, const std::string& method,
                                 const std::string& uri,
                                 std::vector<std::pair<std::string, std::string>> headers = {},
                                 std::string body = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The same without waiting: the handler has run when this returns; the future becomes ready
  // when the responder answers (or is dropped: status 500). Errors as above, as a ready future
  // holding an error.
  std::future<Result<SchemeResponse>> request_async(
      const std::string& scheme, const std::string& method, const std::string& uri,
      std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {});

  // The web view of window `label` starts receiving (Started) or finished (Finished) `url`.
  // Runs the page-load handler; false when there is no open window of that label.
  bool page_load(const std::string& label, PageLoadEvent event, const std::string& url);
  // The web view of window `label` wants to go to `url`: runs the navigation handler (absent:
  // allowed). An allowed navigation makes `url` the window's current page. Returns whether it
  // was allowed; false also when there is no open window of that label.
  bool navigate(const std::string& label, const std::string& url);
  // A later start of the program hands over `argv` and `cwd`. false (nothing delivered) when
  // this instance never became the first instance (no single-instance facility, or it handed
  // over itself) or the application is gone.
  bool second_start(std::vector<std::string> argv, std::string cwd);
  // The user chose the menu item `id`. false when no menu is installed.
  bool menu_event(const std::string& id);
  // The user chose the predefined quit item: run events ExitRequested, Exit; exit code 0.
  // false when no installed menu holds a quit item.
  bool choose_quit();
  // The user closed window `label`; later operations on it fail. false when none is open.
  bool close_window(const std::string& label);

  // ----- Records

  // The configuration the window was built with (handlers included), nullopt if never built.
  std::optional<WindowConfig> window_config(const std::string& label) const;
  std::vector<std::string> window_labels() const;  // in build order, closed ones included
  // Scripts evaluated in the window, in order.
  std::vector<std::string> evals(const std::string& label) const;
  // Waits up to `timeout` until `predicate` holds for the window's evaluated scripts; returns
  // whether it held.
  bool wait_for_eval(const std::string& label,
                     const std::function<bool(const std::vector<std::string>&)>& predicate,
                     std::chrono::milliseconds timeout) const;
  // Window operations in order: "unminimize", "show", "set_focus", "set_fullscreen:true",
  // "set_fullscreen:false". Failed (injected) operations are not recorded.
  std::vector<std::string> window_ops(const std::string& label) const;
  bool fullscreen(const std::string& label) const;
  // The page the window shows: its first URL, then each allowed navigation.
  std::string current_url(const std::string& label) const;
  std::optional<Menu> menu() const;  // the last installed menu
  std::vector<std::string> opened_urls() const;
  std::vector<std::string> registered_schemes() const;
  // What this process handed to the "running" instance, if it did.
  std::optional<std::pair<std::vector<std::string>, std::string>> handed_over() const;
  std::optional<int> exit_code() const;  // the latest App::exit (or quit) code
  // Backend calls in order, for checking the order of start-up work: "init", "hand_over",
  // "open", "run", "create_window:<label>", "set_menu", "register_url_scheme:<scheme>".
  std::vector<std::string> calls() const;

  struct State;  // shared with the backend

 private:
  std::shared_ptr<State> s_;
  friend std::unique_ptr<Backend> make_headless_backend(std::shared_ptr<HeadlessDriver>);
};

// The backend, driven and observed through `driver`. One driver serves one backend; giving a
// driver to a second backend is a panic.
std::unique_ptr<Backend> make_headless_backend(std::shared_ptr<HeadlessDriver> driver);

}  // namespace fw
