// The web-view framework contract that the shell programs against.
//
// The shell (src/) includes this header and nothing of GTK, WebKit, GLib or Win32. A backend
// (framework/gtk: GTK 3 + WebKitGTK 4.1; framework/headless: in-process, for tests) implements
// the operations declared in framework/backend.h; everything here is backend-neutral and lives
// in framework/core.
//
// Threads: "main thread" is the thread that runs Application::run (for the headless backend,
// the thread that drives it). Unless a comment says otherwise, handlers registered here are
// called on the main thread, and every method of App and Window may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

namespace fw {

// Prints `message` to standard error and ends the process at once (std::abort, no unwinding).
// For broken internal expectations only; never for bad input.
[[noreturn]] void panic(std::string_view message);

// Success, or one error text. The text is the backend's or the system's diagnostic, passed on.
class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status error(std::string text) { return Status(std::move(text)); }
  bool ok() const { return !error_.has_value(); }
  // The error text; empty for success.
  const std::string& message() const {
    static const std::string kNone;
    return error_ ? *error_ : kNone;
  }

 private:
  explicit Status(std::string text) : error_(std::move(text)) {}
  std::optional<std::string> error_;
};

// A value, or one error text.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status error) : error_(std::move(error)) {  // NOLINT
    if (error_.ok()) panic("fw::Result built from a successful Status: pass a value instead");
  }
  bool ok() const { return value_.has_value(); }
  const T& value() const& {
    if (!value_) panic("fw::Result::value() on an error: " + error_.message());
    return *value_;
  }
  T&& value() && {
    if (!value_) panic("fw::Result::value() on an error: " + error_.message());
    return std::move(*value_);
  }
  const Status& status() const { return error_; }
  const std::string& message() const { return error_.message(); }

 private:
  std::optional<T> value_;
  Status error_;
};

// ---------------------------------------------------------------------------------------------
// Custom URI schemes

// One request of a registered scheme, owned by the handler.
struct SchemeRequest {
  std::string method;  // as sent, e.g. "GET", "POST"
  // The request address in the page's form: for the scheme "kvgame" this is
  // "http://kvgame.localhost/<path>?<query>" whatever transport the backend uses underneath
  // (the GTK backend maps "kvgame://localhost/..." to it in one place).
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;                                          // bytes; empty when none
};

// The answer to one scheme request. Headers are passed to the web view in the given order.
struct SchemeResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // bytes
};

// One-shot answer channel of a scheme request. Move-only. respond() may be called from any
// thread, exactly once; the backend brings the answer to the web view on its own thread.
// A second respond() is a panic. Destroying a Responder that never answered answers the
// request with status 500 and an empty body, so the web view never waits forever.
class Responder {
 public:
  using Fn = std::function<void(SchemeResponse)>;
  explicit Responder(Fn fn) : fn_(std::move(fn)) {}
  Responder(Responder&& other) noexcept : fn_(std::move(other.fn_)) { other.fn_ = nullptr; }
  Responder& operator=(Responder&&) = delete;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() {
    if (fn_) {
      auto fn = std::move(fn_);
      SchemeResponse r;
      r.status = 500;
      fn(std::move(r));
    }
  }
  void respond(SchemeResponse response) {
    if (!fn_) panic("fw::Responder::respond called twice (or on a moved-from responder)");
    auto fn = std::move(fn_);
    fn_ = nullptr;
    fn(std::move(response));
  }

 private:
  Fn fn_;
};

class App;

// Called on the main thread for every request of its scheme. It must not block: it takes what
// it needs from the request and answers through the responder, from any thread, later.
using SchemeHandler = std::function<void(const App&, SchemeRequest, Responder)>;

// ---------------------------------------------------------------------------------------------
// Menus: plain data; set_menu installs them. Item ids are reported to the menu-event handler.

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  // Accelerator text in the framework's form: "F11", "CmdOrCtrl+R", "Ctrl+Shift+X", ...
  std::optional<std::string> accelerator;
};
struct PredefinedQuit {
  std::string label;  // choosing it ends the application through the framework
};
struct Separator {};
using MenuEntry = std::variant<MenuItem, PredefinedQuit, Separator>;
struct Submenu {
  std::string title;
  std::vector<MenuEntry> items;
};
struct Menu {
  std::vector<Submenu> submenus;
};

// ---------------------------------------------------------------------------------------------
// Windows

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
};
enum class PageLoadEvent { Started, Finished };

// Called on the main thread before each navigation of the web view's page and each request for
// a new window, with the target address (for the own schemes in the page's form, see
// SchemeRequest::uri). true lets it go ahead. Navigations of frames inside the page are not the
// web view's: they load what the page asked for and never reach the handler.
using NavigationHandler = std::function<bool(const std::string& url)>;
// Called on the main thread when the web view starts receiving a page (Started) and when a
// navigation has completed, successfully or not (Finished).
using PageLoadHandler = std::function<void(PageLoadEvent, const std::string& url)>;

struct WindowConfig {
  std::string label;  // window and web view carry the same label
  std::string url;    // first page, in the page's form ("http://kvgame.localhost/index.html")
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  // Browser switches as a command-line text; each backend maps what it can and says what not.
  std::string additional_browser_args;
  std::optional<Color> background_color;  // for window and web view alike
  bool background_throttling = true;      // false: the page keeps full speed when hidden
  NavigationHandler on_navigation;        // absent: every navigation is allowed
  PageLoadHandler on_page_load;           // absent: nothing is reported
  // Scripts the web view runs at the start of every document, in every frame, before the
  // page's own scripts. App::build_window puts the scripts of the added facilities (the
  // opener's click script) in front of those given here.
  std::vector<std::string> page_scripts;
};

class WindowImpl;  // backend side, see framework/backend.h

// A handle of a web-view window. Copyable; every operation may be called from any thread.
// Operations on a window that has been closed fail with an error; none of them blocks for
// longer than one pass of the main loop.
class Window {
 public:
  explicit Window(std::shared_ptr<WindowImpl> impl) : impl_(std::move(impl)) {}
  const std::string& label() const;
  Status unminimize() const;
  Status show() const;
  Status set_focus() const;
  Result<bool> is_fullscreen() const;
  Status set_fullscreen(bool on) const;
  // Queues the script for evaluation in the window's web view and returns; the script's result
  // and errors are not reported. Error only when the window is gone.
  Status eval(std::string script) const;

 private:
  std::shared_ptr<WindowImpl> impl_;
};

// ---------------------------------------------------------------------------------------------
// The configuration record handed to Builder::build.

struct RgbaImage {
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, red green blue alpha
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct EmbeddedAsset {
  std::string path;          // "/index.html"
  std::string brotli_bytes;  // content, brotli-compressed
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // empty: none
  std::string build;  // empty: none
};
// Reads "1.2.3", "1.2.3-pre", "1.2.3+build", "1.2.3-pre+build"; nullopt otherwise.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package name in lower case
};

// Which framework commands pages may call. All empty: no page may call any command.
struct AccessRules {
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::map<std::string, std::vector<std::string>> command_scopes;
  std::vector<std::string> global_scopes;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-domain application id; names the per-user data folder
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  // Facility settings: facility name -> JSON text, e.g. "deep-link" ->
  // {"desktop":{"schemes":["kolvastrend"]}}.
  std::map<std::string, std::string> plugins;
  std::vector<WindowConfig> windows;  // windows the framework opens by itself at start
  std::optional<std::string> csp;
  bool freeze_prototype = false;
  bool with_global_script_interface = false;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  bool asset_protocol = false;
  AccessRules access;
  PackageInfo package;
  std::vector<EmbeddedAsset> frontend;
  std::optional<RgbaImage> default_window_icon;

  // The decompressed content of the embedded asset at `path`, or an error.
  Result<std::string> asset(std::string_view path) const;
  // The deep-link schemes of the "deep-link" facility settings (desktop), in order.
  std::vector<std::string> deep_link_schemes() const;
};

// ---------------------------------------------------------------------------------------------
// The application handle.

class Core;  // framework/core, shared by all backends

// A cheap, copyable handle of the running application. Every method may be called from any
// thread (handlers receive one; keep a copy where you need it later).
class App {
 public:
  explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // Managed state registered with Builder::manage, looked up by type. state<T>() panics when no
  // T was registered (a wiring mistake); try_state<T>() returns null then.
  template <class T>
  std::shared_ptr<T> state() const {
    auto p = try_state<T>();
    if (!p) panic(std::string("fw::App::state: no managed state of type ") + typeid(T).name());
    return p;
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_by_type(std::type_index(typeid(T))));
  }

  const Config& config() const;

  // Windows
  Result<Window> build_window(WindowConfig config) const;  // main thread only
  std::optional<Window> get_window(std::string_view label) const;

  // Menu
  Status set_menu(const Menu& menu) const;  // main thread only
  // One handler for all menu events of the application, called with the item's id.
  void on_menu_event(std::function<void(const App&, const std::string& id)> handler) const;

  // Named events. Listeners are called synchronously on the emitting thread, in registration
  // order. Registrations last as long as the application.
  void listen(std::string event, std::function<void(const std::string& payload)> listener) const;
  void emit(const std::string& event, const std::string& payload) const;

  // Folders: the folder of the running executable; the per-user application-data folder
  // (the identifier below the user's data folder); the user's roaming configuration folder.
  Result<std::filesystem::path> resource_dir() const;
  Result<std::filesystem::path> app_data_dir() const;
  Result<std::filesystem::path> roaming_dir() const;

  // Opener facility: opens `url` with the system's default handler. Error when the facility
  // was not added or the system refused.
  Status open_url(const std::string& url) const;

  // Deep-link facility (error / nullopt when it was not added).
  // Registers `scheme` for the current user so that the system starts the program with a URL
  // of that scheme as its one argument.
  Status register_deep_link_scheme(const std::string& scheme) const;
  // The URLs recognised in the program's own argument list at start, or the list recognised
  // by the latest handle_cli_arguments; nullopt when none was recognised.
  Result<std::optional<std::vector<std::string>>> deep_link_current() const;
  // Examines an argument list (program path first). Exactly two entries whose second is an
  // absolute URL of a configured scheme: records [that URL, serialized] as the current list
  // and emits "deep-link://new-url" with the JSON array as payload. Anything else: nothing.
  void handle_cli_arguments(const std::vector<std::string>& argv) const;

  // Ends the event loop; Application::run returns `code`.
  void exit(int code) const;

  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  std::shared_ptr<void> state_by_type(std::type_index type) const;
  std::shared_ptr<Core> core_;
};

using SetupHook = std::function<Status(const App&)>;
using SecondInstanceHandler =
    std::function<void(const App&, std::vector<std::string> argv, std::string cwd)>;
enum class RunEvent { Ready, ExitRequested, Exit };
using RunHandler = std::function<void(const App&, RunEvent)>;

class Backend;  // framework/backend.h

class Application {
 public:
  explicit Application(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  App handle() const { return App(core_); }
  // Runs the event loop on the calling thread, which becomes the main thread. The setup hook
  // runs first, on this thread; when it fails, "Failed to setup app: error encountered during
  // setup hook: <text>" goes to standard error and run returns 1. Otherwise returns the code
  // given to App::exit (0 when the last window closed). On a handed-over application (below)
  // run returns 0 at once: no event loop, no setup hook, no handler.
  int run(RunHandler on_event);
  // True when build() handed this start over to a running instance (single-instance
  // facility): the process has nothing more to do and ends with status 0 by returning the
  // result of run() from main.
  bool handed_over() const;

 private:
  std::shared_ptr<Core> core_;
};

// The application description. Facilities are initialised during build() in the order they
// were added.
class Builder {
 public:
  explicit Builder(std::unique_ptr<Backend> backend);
  ~Builder();
  Builder(Builder&&) noexcept;

  // The single-instance facility: when another instance of the same identifier runs for this
  // user, build() hands it this process's argument list and working folder, which reach
  // `handler` there on the main thread, initialises no further facility and returns an
  // Application whose handed_over() is true and whose run() returns 0 at once, so that this
  // process ends with status 0 without running anything of its own.
  Builder& single_instance(SecondInstanceHandler handler);
  Builder& deep_link();
  // The opener facility: App::open_url, and a click script in every page of every window
  // built afterwards. The script cancels a primary-button click on a link (shadow trees
  // included) whose URL is http, https, mailto or tel, when the link's target (or that of the
  // document's first base element with one) is "_blank" or Ctrl or Shift is held, unless the
  // page cancelled the click already or Meta or Alt is held. Pages have no command channel
  // here, so such a click opens nothing.
  Builder& opener();

  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state)));
  }
  Builder& register_async_scheme(std::string scheme, SchemeHandler handler);
  Builder& setup(SetupHook hook);

  // Builds the application. `argv` is the program's argument list (program path first), which
  // the single-instance and deep-link facilities examine.
  Result<Application> build(Config config, std::vector<std::string> argv);

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> state);
  struct Description;
  std::unique_ptr<Description> d_;
};

}  // namespace fw
