/*
 * Stands in for a native windowing backend so that an application can run with no real windows. A
 * driver and the backend it serves share one State. The backend logs each call, stores the menu,
 * windows, schemes and URLs it is given, and returns errors queued by fail_next. The driver plays
 * the role of the user and the OS by feeding inputs (scheme requests, page loads, navigation, menu
 * choices, quit, window close, second start) to the host; input_mu lets only one input run at a
 * time. Its const methods read back what the backend recorded.
 */
#include "framework/headless.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace fw {

struct HeadlessDriver::State {
  // One record per label. Closing a window only clears open, so its record stays readable;
  // create_window replaces the record when the label is reused.
  struct Win {
    WindowConfig config;
    std::vector<std::string> evals;
    std::vector<std::string> ops;
    bool fullscreen = false;
    bool open = true;
    std::string url;
    std::uint64_t id = 0;  // tells a rebuilt window of the same label from the closed one
  };

  // Serialises inputs like a main loop; recursive because run() is an input that may lead to
  // further backend calls on the same thread.
  std::recursive_mutex input_mu;

  // Guards every field below. Inputs take input_mu before mu, never the other way round.
  mutable std::mutex mu;
  mutable std::condition_variable evals_changed;
  Host* host = nullptr;
  bool attached = false;
  // Set by the first run; a second run panics.
  bool ran = false;
  bool running_instance = false;
  // Set only when hand_over finds no running instance; second_start is refused until then.
  bool first_instance = false;
  std::optional<std::filesystem::path> resource_dir, data_home, roaming_dir;
  // Per operation, a FIFO of error messages. Each call of that operation takes one entry; the
  // emptied deque stays in the map.
  std::map<std::string, std::deque<std::string>> failures;
  std::map<std::string, Win> windows;
  // Labels in creation order; a reused label appears once for each creation.
  std::vector<std::string> labels;
  std::uint64_t next_window_id = 1;
  std::optional<Menu> menu;
  std::vector<std::string> opened, schemes, calls;
  std::optional<std::pair<std::vector<std::string>, std::string>> handed;
  // Cleared at the start of run, then set by exit() or by choose_quit.
  std::optional<int> exit_code;

  // Under mu: the injected failure of `op`, if one is queued.
  std::optional<Status> failure(const std::string& op) {
    // For example, fail_next("eval","x") followed by fail_next("eval","y") makes the next eval
    // fail with "x", the one after with "y", and later ones succeed.
    auto it = failures.find(op);
    if (it == failures.end() || it->second.empty()) return std::nullopt;
    Status s = Status::error(std::move(it->second.front()));
    it->second.pop_front();
    return s;
  }

  // The application for one input, kept alive for the input's length; nullopt when gone.
  std::optional<App> app() {
    std::lock_guard lock(mu);
    if (!host) return std::nullopt;
    App a = host->app();
    // An App with no core counts as gone, the same as a missing host.
    if (!a.core()) return std::nullopt;
    return a;
  }

  // The host, when `accept` (called under mu) agrees; null otherwise. The caller holds
  // input_mu and keeps the application alive (app()) while it calls the host.
  template <class Accept>
  Host* host_if(Accept accept) {
    std::lock_guard lock(mu);
    // accept runs under the same lock as the read of host, so a check that also changes state
    // (close_window marking a window closed) cannot race with the backend.
    return accept() ? host : nullptr;
  }

  Win* win(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }
  const Win* win(const std::string& label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }
};

namespace {

using State = HeadlessDriver::State;

// The operation names fail_next accepts. Each is a name that failure() is asked about somewhere in
// this file.
const char* const kOperations[] = {
    "init",          "hand_over",   "open",          "create_window", "set_menu",
    "open_url",      "register_url_scheme", "resource_dir", "app_data_dir", "roaming_dir",
    "unminimize",    "show",        "set_focus",     "is_fullscreen", "set_fullscreen", "eval"};

// The handle create_window returns. It finds its record by label and checks its creation id, so a
// handle to a closed or replaced window only returns the closed error.
class HeadlessWindow final : public WindowImpl {
 public:
  HeadlessWindow(std::shared_ptr<State> s, std::string label, std::uint64_t id)
      : s_(std::move(s)), label_(std::move(label)), id_(id) {}

  const std::string& label() const override { return label_; }
  Status unminimize() override { return record("unminimize"); }
  Status show() override { return record("show"); }
  Status set_focus() override { return record("set_focus"); }

  Result<bool> is_fullscreen() override {
    std::lock_guard lock(s_->mu);
    State::Win* w = nullptr;
    // Reads the flag without adding to ops. Its failures still come from the "is_fullscreen"
    // queue.
    if (Status st = usable(w, "is_fullscreen"); !st.ok()) return st;
    return w->fullscreen;
  }

  Status set_fullscreen(bool on) override {
    std::lock_guard lock(s_->mu);
    State::Win* w = nullptr;
    if (Status st = usable(w, "set_fullscreen"); !st.ok()) return st;
    w->fullscreen = on;
    w->ops.push_back(on ? "set_fullscreen:true" : "set_fullscreen:false");
    return Status();
  }

  Status eval(std::string script) override {
    {
      std::lock_guard lock(s_->mu);
      State::Win* w = nullptr;
      if (Status st = usable(w, "eval"); !st.ok()) return st;
      w->evals.push_back(std::move(script));
    }
    // Notifies after the lock is released, so woken wait_for_eval callers can take mu at once.
    s_->evals_changed.notify_all();
    return Status();
  }

 private:
  // Under mu: the open window record of this label, or the error of the operation.
  Status usable(State::Win*& w, const std::string& op) {
    w = s_->win(label_);
    // A record of this label built later belongs to another window; this one is gone then too.
    if (!w || !w->open || w->id != id_) return Status::error("window \"" + label_ + "\" is closed");
    if (auto f = s_->failure(op)) return *f;
    return Status();
  }

  // The shared path for unminimize, show and set_focus: after the usable check, appends the bare
  // operation name to ops.
  Status record(const char* op) {
    std::lock_guard lock(s_->mu);
    State::Win* w = nullptr;
    if (Status st = usable(w, op); !st.ok()) return st;
    w->ops.push_back(op);
    return Status();
  }

  std::shared_ptr<State> s_;
  std::string label_;
  std::uint64_t id_;
};

class HeadlessBackend final : public Backend {
 public:
  explicit HeadlessBackend(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Clearing host makes every later driver input see the application as gone (app() returns
  // nullopt).
  ~HeadlessBackend() override {
    std::lock_guard lock(s_->mu);
    s_->host = nullptr;
  }

  Status init(Host& host) override {
    std::lock_guard lock(s_->mu);
    // Logged before the failure check, so calls lists failed attempts too. The host is stored only
    // on success.
    s_->calls.push_back("init");
    if (auto f = s_->failure("init")) return *f;
    s_->host = &host;
    return Status();
  }

  // When the driver has set a running instance, records argv and cwd (replacing any earlier
  // hand-over) and reports true. Otherwise this process becomes the first instance.
  Result<bool> hand_over_to_running_instance(const std::vector<std::string>& argv,
                                             const std::string& cwd) override {
    std::lock_guard lock(s_->mu);
    s_->calls.push_back("hand_over");
    if (auto f = s_->failure("hand_over")) return *f;
    if (s_->running_instance) {
      s_->handed.emplace(argv, cwd);
      return true;
    }
    s_->first_instance = true;
    return false;
  }

  Status open() override {
    std::lock_guard lock(s_->mu);
    s_->calls.push_back("open");
    if (auto f = s_->failure("open")) return *f;
    return Status();
  }

  // Does no event loop. It runs setup, sends Ready once and returns. Holding input_mu for all of
  // this makes inputs from other threads wait until run returns, while host callbacks on this
  // thread can still enter it again.
  int run() override {
    std::lock_guard input(s_->input_mu);
    Host* host;
    {
      std::lock_guard lock(s_->mu);
      if (s_->ran) panic("headless backend: run called twice");
      s_->ran = true;
      s_->calls.push_back("run");
      host = s_->host;
      s_->exit_code.reset();
    }
    if (!host) panic("headless backend: run before init");
    // A failed setup gives exit code 1, and Ready is never sent.
    if (!host->setup().ok()) return 1;
    host->run_event(RunEvent::Ready);
    // Locks again to read any code that exit() stored while Ready was handled; with none the
    // result is 0.
    std::lock_guard lock(s_->mu);
    return s_->exit_code.value_or(0);
  }

  // Only stores the code; no loop is stopped.
  void exit(int code) override {
    std::lock_guard lock(s_->mu);
    s_->exit_code = code;
  }

  Result<std::shared_ptr<WindowImpl>> create_window(const WindowConfig& config) override {
    std::lock_guard lock(s_->mu);
    s_->calls.push_back("create_window:" + config.label);
    if (auto f = s_->failure("create_window")) return *f;
    // Only an open record blocks the label. A closed label can be reused and receives a fresh id.
    if (auto* w = s_->win(config.label); w && w->open)
      return Status::error("window \"" + config.label + "\" exists");
    State::Win w;
    w.config = config;
    w.url = config.url;
    // Ids start at 1 and only grow, so no two records ever get the same id.
    w.id = s_->next_window_id++;
    const std::uint64_t id = w.id;
    s_->windows.insert_or_assign(config.label, std::move(w));
    s_->labels.push_back(config.label);
    return std::shared_ptr<WindowImpl>(std::make_shared<HeadlessWindow>(s_, config.label, id));
  }

  Status set_menu(const Menu& menu) override {
    std::lock_guard lock(s_->mu);
    s_->calls.push_back("set_menu");
    if (auto f = s_->failure("set_menu")) return *f;
    s_->menu = menu;
    return Status();
  }

  // Unlike most operations, this one is not added to calls; the URL goes only to opened.
  Status open_url(const std::string& url) override {
    std::lock_guard lock(s_->mu);
    if (auto f = s_->failure("open_url")) return *f;
    s_->opened.push_back(url);
    return Status();
  }

  Status register_url_scheme(const std::string& scheme) override {
    std::lock_guard lock(s_->mu);
    s_->calls.push_back("register_url_scheme:" + scheme);
    if (auto f = s_->failure("register_url_scheme")) return *f;
    s_->schemes.push_back(scheme);
    return Status();
  }

  Result<std::filesystem::path> resource_dir() override {
    return folder("resource_dir", s_->resource_dir, "resource");
  }
  // The failure and missing-folder checks come first. For example, data home "/tmp/d" with
  // identifier "app" gives "/tmp/d/app".
  Result<std::filesystem::path> app_data_dir(const std::string& identifier) override {
    auto base = folder("app_data_dir", s_->data_home, "data");
    if (!base.ok()) return base;
    return base.value() / identifier;
  }
  Result<std::filesystem::path> roaming_dir() override {
    return folder("roaming_dir", s_->roaming_dir, "roaming");
  }

 private:
  // Queued failure first, then the unset check. For example, with no roaming folder set the error
  // is "headless: no roaming folder was set".
  Result<std::filesystem::path> folder(const std::string& op,
                                       const std::optional<std::filesystem::path>& dir,
                                       const std::string& what) {
    std::lock_guard lock(s_->mu);
    if (auto f = s_->failure(op)) return *f;
    if (!dir) return Status::error("headless: no " + what + " folder was set");
    return *dir;
  }

  std::shared_ptr<State> s_;
};

}  // namespace

// Panics on a null driver and on a second backend for the same driver. The backend shares the
// driver's State, so the driver sees everything it records.
std::unique_ptr<Backend> make_headless_backend(std::shared_ptr<HeadlessDriver> driver) {
  if (!driver) panic("fw::make_headless_backend: null driver");
  auto s = driver->s_;
  {
    std::lock_guard lock(s->mu);
    if (s->attached) panic("fw::make_headless_backend: this driver already serves a backend");
    s->attached = true;
  }
  return std::make_unique<HeadlessBackend>(std::move(s));
}

// ---------------------------------------------------------------------------------------------
// Driver

HeadlessDriver::HeadlessDriver() : s_(std::make_shared<State>()) {}
HeadlessDriver::~HeadlessDriver() = default;

void HeadlessDriver::set_running_instance(bool running) {
  std::lock_guard lock(s_->mu);
  s_->running_instance = running;
}
// The folder setters can be called at any time. Each backend folder call reads the value current
// at that moment.
void HeadlessDriver::set_resource_dir(std::filesystem::path dir) {
  std::lock_guard lock(s_->mu);
  s_->resource_dir = std::move(dir);
}
void HeadlessDriver::set_data_home(std::filesystem::path dir) {
  std::lock_guard lock(s_->mu);
  s_->data_home = std::move(dir);
}
void HeadlessDriver::set_roaming_dir(std::filesystem::path dir) {
  std::lock_guard lock(s_->mu);
  s_->roaming_dir = std::move(dir);
}

// Names are checked against kOperations, so a misspelt name panics instead of queuing an error
// that no call would ever use.
void HeadlessDriver::fail_next(const std::string& operation, std::string error) {
  if (std::find(std::begin(kOperations), std::end(kOperations), operation) ==
      std::end(kOperations))
    panic("fw::HeadlessDriver::fail_next: unknown operation \"" + operation + "\"");
  std::lock_guard lock(s_->mu);
  s_->failures[operation].push_back(std::move(error));
}

// The future is ready at once if the application is gone or the scheme has no handler. Otherwise
// it becomes ready when the handler calls the responder, which may happen after this returns.
std::future<Result<SchemeResponse>> HeadlessDriver::request_async(
    const std::string& scheme, const std::string& method, const std::string& uri,
    std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  auto promise = std::make_shared<std::promise<Result<SchemeResponse>>>();
  auto future = promise->get_future();
  std::lock_guard input(s_->input_mu);
  auto app = s_->app();
  if (!app) {
    promise->set_value(Status::error("headless: the application is gone"));
    return future;
  }
  Host* host;
  {
    std::lock_guard lock(s_->mu);
    host = s_->host;
  }
  auto schemes = host->schemes();
  // The scheme must appear in host->schemes(); the driver's own registered_schemes list is not
  // consulted.
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) {
    promise->set_value(Status::error("headless: no handler for the scheme \"" + scheme + "\""));
    return future;
  }
  Responder responder([promise](SchemeResponse r) { promise->set_value(std::move(r)); });
  host->scheme_request(scheme, SchemeRequest{method, uri, std::move(headers), std::move(body)},
                       std::move(responder));
  return future;
}

Result<SchemeResponse> HeadlessDriver::request(
    const std::string& scheme, const std::string& method, const std::string& uri,
    std::vector<std::pair<std::string, std::string>> headers, std::string body,
    std::chrono::milliseconds timeout) {
  auto f = request_async(scheme, method, uri, std::move(headers), std::move(body));
  // For example, a 500 ms wait for GET /x gives "headless: no answer to GET /x within 500 ms". The
  // handler may still answer later into the dropped future.
  if (f.wait_for(timeout) != std::future_status::ready)
    return Status::error("headless: no answer to " + method + " " + uri + " within " +
                         std::to_string(timeout.count()) + " ms");
  return f.get();
}

// Returns false when the application is gone or the window is missing or closed, and true
// otherwise, even with no handler set. The handler is copied under mu and called outside it, so it
// may call the backend.
bool HeadlessDriver::page_load(const std::string& label, PageLoadEvent event,
                               const std::string& url) {
  std::lock_guard input(s_->input_mu);
  auto app = s_->app();
  if (!app) return false;
  PageLoadHandler h;
  {
    std::lock_guard lock(s_->mu);
    auto* w = s_->win(label);
    if (!w || !w->open) return false;
    h = w->config.on_page_load;
  }
  if (h) h(event, url);
  return true;
}

bool HeadlessDriver::navigate(const std::string& label, const std::string& url) {
  std::lock_guard input(s_->input_mu);
  auto app = s_->app();
  if (!app) return false;
  NavigationHandler h;
  {
    std::lock_guard lock(s_->mu);
    auto* w = s_->win(label);
    if (!w || !w->open) return false;
    h = w->config.on_navigation;
  }
  // A window without a navigation handler allows every URL. current_url changes only when
  // navigation is allowed; the record is looked up again because the handler ran without the lock.
  bool allowed = !h || h(url);
  if (allowed) {
    std::lock_guard lock(s_->mu);
    if (auto* w = s_->win(label)) w->url = url;
  }
  return allowed;
}

namespace {

// Looks only at the direct items of each submenu; items nested more deeply are not searched.
template <class Pred>
bool menu_has(const Menu& menu, Pred pred) {
  for (const auto& sub : menu.submenus)
    for (const auto& e : sub.items)
      if (pred(e)) return true;
  return false;
}

}  // namespace

// Forwarded only once hand_over has made this process the first instance and the application is
// still alive.
bool HeadlessDriver::second_start(std::vector<std::string> argv, std::string cwd) {
  std::lock_guard input(s_->input_mu);
  auto app = s_->app();
  Host* host = app ? s_->host_if([&] { return s_->first_instance; }) : nullptr;
  if (!host) return false;
  host->second_instance(std::move(argv), std::move(cwd));
  return true;
}

// Returns false, and sends nothing, for an unknown or disabled id or when no menu is installed.
bool HeadlessDriver::menu_event(const std::string& id) {
  std::lock_guard input(s_->input_mu);
  auto app = s_->app();
  // Only an enabled item of the installed menu can be chosen.
  Host* host = app ? s_->host_if([&] {
    return s_->menu && menu_has(*s_->menu, [&](const MenuEntry& e) {
             auto* item = std::get_if<MenuItem>(&e);
             return item && item->id == id && item->enabled;
           });
  })
                   : nullptr;
  if (!host) return false;
  host->menu_event(id);
  return true;
}

// Needs a PredefinedQuit entry in the menu. It sends ExitRequested, sets the exit code to 0
// (replacing any code that exit() stored while that event was handled), and then sends Exit.
bool HeadlessDriver::choose_quit() {
  std::lock_guard input(s_->input_mu);
  auto app = s_->app();
  Host* host = app ? s_->host_if([&] {
    return s_->menu && menu_has(*s_->menu, [](const MenuEntry& e) {
             return std::holds_alternative<PredefinedQuit>(e);
           });
  })
                   : nullptr;
  if (!host) return false;
  host->run_event(RunEvent::ExitRequested);
  {
    std::lock_guard lock(s_->mu);
    s_->exit_code = 0;
  }
  host->run_event(RunEvent::Exit);
  return true;
}

// The window is marked closed under mu before the host hears of it. Its record stays, so the
// inspection methods still report on it.
bool HeadlessDriver::close_window(const std::string& label) {
  std::lock_guard input(s_->input_mu);
  auto app = s_->app();
  Host* host = app ? s_->host_if([&] {
    auto* w = s_->win(label);
    if (!w || !w->open) return false;
    w->open = false;
    return true;
  })
                   : nullptr;
  if (!host) return false;
  host->window_closed(label);
  return true;
}

// Returns the config of closed windows as well; only a label that never existed gives nullopt.
std::optional<WindowConfig> HeadlessDriver::window_config(const std::string& label) const {
  std::lock_guard lock(s_->mu);
  auto* w = s_->win(label);
  if (!w) return std::nullopt;
  return w->config;
}

std::vector<std::string> HeadlessDriver::window_labels() const {
  std::lock_guard lock(s_->mu);
  return s_->labels;
}

std::vector<std::string> HeadlessDriver::evals(const std::string& label) const {
  std::lock_guard lock(s_->mu);
  auto* w = s_->win(label);
  return w ? w->evals : std::vector<std::string>{};
}

// pred runs under mu, once at the start and again after each eval notification. It must not call
// the driver's other methods, because mu is not recursive. On timeout the result is pred's last
// answer.
bool HeadlessDriver::wait_for_eval(
    const std::string& label, const std::function<bool(const std::vector<std::string>&)>& pred,
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(s_->mu);
  return s_->evals_changed.wait_for(lock, timeout, [&] {
    auto* w = s_->win(label);
    return pred(w ? w->evals : std::vector<std::string>{});
  });
}

std::vector<std::string> HeadlessDriver::window_ops(const std::string& label) const {
  std::lock_guard lock(s_->mu);
  auto* w = s_->win(label);
  return w ? w->ops : std::vector<std::string>{};
}

// An unknown label reads as not fullscreen.
bool HeadlessDriver::fullscreen(const std::string& label) const {
  std::lock_guard lock(s_->mu);
  auto* w = s_->win(label);
  return w && w->fullscreen;
}

std::string HeadlessDriver::current_url(const std::string& label) const {
  std::lock_guard lock(s_->mu);
  auto* w = s_->win(label);
  return w ? w->url : std::string();
}

std::optional<Menu> HeadlessDriver::menu() const {
  std::lock_guard lock(s_->mu);
  return s_->menu;
}

std::vector<std::string> HeadlessDriver::opened_urls() const {
  std::lock_guard lock(s_->mu);
  return s_->opened;
}

std::vector<std::string> HeadlessDriver::registered_schemes() const {
  std::lock_guard lock(s_->mu);
  return s_->schemes;
}

std::optional<std::pair<std::vector<std::string>, std::string>> HeadlessDriver::handed_over()
    const {
  std::lock_guard lock(s_->mu);
  return s_->handed;
}

std::optional<int> HeadlessDriver::exit_code() const {
  std::lock_guard lock(s_->mu);
  return s_->exit_code;
}

// Backend calls in the order they arrived, including ones that failed; open_url is not logged
// here.
std::vector<std::string> HeadlessDriver::calls() const {
  std::lock_guard lock(s_->mu);
  return s_->calls;
}

}  // namespace fw
