#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib defines Status as a macro for int, which would hide fw::Status below.
#undef Status
#endif

#include <atomic>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "accelerator.h"
#include "browser_args.h"
#include "desktop_entry.h"
#include "framework/backend.h"
#include "framework/gtk.h"
#include "glib_util.h"
#include "navigation.h"
#include "single_instance.h"
#include "uri_map.h"

namespace fw {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Small helpers

using gtk::GObjectPtr;
using gtk::on_main;
using gtk::on_main_thread;
using gtk::post_to_main;
using gtk::take_message;

bool equals_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A URL scheme by RFC 3986: a letter, then letters, digits, "+", "-" or ".".
bool valid_scheme(const std::string& s) {
  if (s.empty() || !g_ascii_isalpha(s[0])) return false;
  for (char c : s) {
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Schemes WebKit serves itself; a handler cannot take them over.
bool builtin_scheme(const std::string& s) {
  static const char* const kBuiltin[] = {"about", "blob",  "data",       "file", "ftp",
                                         "http",  "https", "javascript", "ws",   "wss"};
  for (const char* b : kBuiltin) {
    if (g_ascii_strcasecmp(s.c_str(), b) == 0) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Scheme requests

// Holds a scheme request until it is answered. The last reference may be dropped on any
// thread; the request object itself is finished and released on the main thread only.
class PendingRequest {
 public:
  explicit PendingRequest(WebKitURISchemeRequest* request)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  ~PendingRequest() {
    WebKitURISchemeRequest* request = request_;
    const bool answered = answered_;
    on_main([request, answered] {
      // The Responder answers 500 when it is dropped unanswered; this covers a handler that
      // lost the whole callable, so that the web view never waits for ever.
      if (!answered) finish_with_error(request, "the request was dropped without an answer");
      g_object_unref(request);
    });
  }

  // Main thread.
  void finish(SchemeResponse response) {
    if (answered_) return;
    answered_ = true;
    // The body moves into the stream without a copy.
    auto* body = new std::string(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> answer(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body->size())));
    webkit_uri_scheme_response_set_status(answer.get(), response.status,
                                          soup_status_get_phrase(response.status));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    bool have_type = false;
    for (const auto& [name, value] : response.headers) {
      // A header line that cannot be sent as given (no name, a control character or a NUL
      // that would cut the C string) is left out rather than sent altered.
      if (!valid_header(name, value)) continue;
      soup_message_headers_append(headers, name.c_str(), value.c_str());
      if (!have_type && equals_nocase(name, "content-type")) {
        webkit_uri_scheme_response_set_content_type(answer.get(), value.c_str());
        have_type = true;
      }
    }
    webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes `headers`
    webkit_uri_scheme_request_finish_with_response(request_, answer.get());
  }

  // Main thread.
  void fail(const std::string& message) {
    if (answered_) return;
    answered_ = true;
    finish_with_error(request_, message);
  }

 private:
  static bool valid_header(const std::string& name, const std::string& value) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
      if (c <= 0x20 || c >= 0x7f || c == ':') return false;
    }
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
  }

  static void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  WebKitURISchemeRequest* request_;
  bool answered_ = false;  // main thread only
};

class GtkBackend;

// ---------------------------------------------------------------------------------------------
// Windows

class GtkWindowImpl final : public WindowImpl, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(GtkBackend& backend, const WindowConfig& config)
      : backend_(backend), label_(config.label) {}

  const std::string& label() const override { return label_; }

  Status unminimize() override {
    return post([](GtkWindowImpl& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
  }
  Status show() override {
    return post([](GtkWindowImpl& w) { gtk_widget_show(w.window_); });
  }
  Status set_focus() override {
    return post([](GtkWindowImpl& w) {
      gtk_window_present_with_time(GTK_WINDOW(w.window_), w.user_time());
    });
  }
  // The state the window system last reported (window-state-event); no round trip to the
  // main loop is needed, so this answers at once on every thread.
  Result<bool> is_fullscreen() override {
    if (closed_) return closed_error();
    return fullscreen_.load();
  }
  Status set_fullscreen(bool on) override {
    return post([on](GtkWindowImpl& w) {
      if (on) {
        gtk_window_fullscreen(GTK_WINDOW(w.window_));
      } else {
        gtk_window_unfullscreen(GTK_WINDOW(w.window_));
      }
    });
  }
  Status eval(std::string script) override {
    return post([script = std::move(script)](GtkWindowImpl& w) {
#if WEBKIT_CHECK_VERSION(2, 40, 0)
      webkit_web_view_evaluate_javascript(w.view_, script.data(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
#else
      webkit_web_view_run_javascript(w.view_, script.c_str(), nullptr, nullptr, nullptr);
#endif
    });
  }

  // Main thread: builds the widgets and starts loading `config.url`.
  void build(const WindowConfig& config);
  // Main thread: replaces the menu bar (and its accelerators) with one built from `menu`.
  void install_menu(const Menu& menu);

 private:
  friend class GtkBackend;

  Status closed_error() const { return Status::error("window '" + label_ + "' is closed"); }

  // Runs `op` on the main thread while the window exists; fails at once when it is closed.
  Status post(std::function<void(GtkWindowImpl&)> op) {
    if (closed_) return closed_error();
    on_main([self = shared_from_this(), op = std::move(op)] {
      if (!self->closed_) op(*self);
    });
    return {};
  }

  // A timestamp for present: focus-stealing prevention of X11 window managers ignores requests
  // without a real server time, which a call from a D-Bus or idle callback does not carry.
  guint32 user_time() const {
#ifdef GDK_WINDOWING_X11
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) return gdk_x11_get_server_time(gdk_window);
#endif
    return GDK_CURRENT_TIME;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  GtkBackend& backend_;
  const std::string label_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> fullscreen_{false};

  // Main thread only; null once the window is destroyed.
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menubar_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<gtk::PageNavigation> navigation_;
};

// ---------------------------------------------------------------------------------------------
// The backend

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(GtkBackendOptions options) : options_(options) {}
  Status init(Host& host) override;
  Result<bool> hand_over_to_running_instance(const std::vector<std::string>& argv,
                                             const std::string& cwd) override;
  Status open() override;
  int run() override;
  void exit(int code) override;
  Result<std::shared_ptr<WindowImpl>> create_window(const WindowConfig& config) override;
  Status set_menu(const Menu& menu) override;
  Status open_url(const std::string& url) override;
  Status register_url_scheme(const std::string& scheme) override;

  // For the windows (main thread).
  Host& host() { return *host_; }
  WebKitWebContext* context() const { return context_; }
  const std::vector<std::string>& schemes() const { return schemes_; }
  const std::optional<Menu>& menu() const { return menu_; }
  void window_destroyed(GtkWindowImpl& window);
  // The predefined quit item.
  void quit() { exit(0); }

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_initialize_web_extensions(WebKitWebContext* context, gpointer self);
  // Main thread, in open(): finds the web-process extension that sends the page form of the
  // schemes to their handlers, and has every web process load it.
  void load_http_alias();
  void begin_request(WebKitURISchemeRequest* request);
  void dispatch_request(WebKitURISchemeRequest* request, std::string body);

  const GtkBackendOptions options_;
  Host* host_ = nullptr;
  std::vector<std::string> schemes_;
  WebKitWebContext* context_ = nullptr;  // lives as long as the process
  std::string web_extensions_dir_;       // where the web processes find the extension
  gtk::SingleInstance single_instance_;
  std::optional<Menu> menu_;
  std::map<std::string, std::shared_ptr<GtkWindowImpl>> windows_;  // open windows by label
  std::set<std::string> url_schemes_;  // schemes registered for the desktop entry so far

  std::atomic<GMainLoop*> loop_{nullptr};  // set by run(); read by exit() on any thread
  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_code_{0};
};

// Names of WebKit features that make a page slower while it is hidden.
constexpr const char* kHiddenPageThrottling[] = {"HiddenPageDOMTimerThrottling",
                                                 "HiddenPageCSSAnimationSuspension"};

// The XDG base-directory rule ignores a folder variable that does not hold an absolute path.
// GLib, GIO, GTK and WebKit would take such a value relative to the working folder, so it is
// removed from the environment once, before any of them reads it: every folder of this process
// (web data, the desktop entry, mimeapps.list, caches) then follows the same rule as the
// framework's own defaults.
void drop_relative_xdg_folders() {
  for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                          "XDG_RUNTIME_DIR"}) {
    const char* value = g_getenv(var);
    if (value && !g_path_is_absolute(value)) g_unsetenv(var);
  }
}

// Nothing here may need a display or create a folder: a second start hands over right after
// this, also from a terminal or a service without a display.
Status GtkBackend::init(Host& host) {
  host_ = &host;
  gtk::set_main_thread();
  const Config& config = host.config();
  drop_relative_xdg_folders();

  // The program name becomes the window class, by which desktops match windows to the desktop
  // entry of the same identifier.
  if (!config.identifier.empty() && g_get_prgname() == nullptr)
    g_set_prgname(config.identifier.c_str());
  if (!config.product_name.empty()) g_set_application_name(config.product_name.c_str());

  schemes_ = host.schemes();
  for (const auto& scheme : schemes_) {
    if (!valid_scheme(scheme) || builtin_scheme(scheme))
      return Status::error("the scheme '" + scheme + "' cannot be served through WebKit");
  }
  return {};
}

Status GtkBackend::open() {
  const Config& config = host_->config();
  if (!gtk_init_check(nullptr, nullptr)) {
    return Status::error(
        "GTK could not open a display (is DISPLAY or WAYLAND_DISPLAY set and reachable?)");
  }
  // gtk_init_check takes the user's locale for everything; numbers keep the "C" form so that
  // formatting and parsing of numbers elsewhere in the program do not depend on it.
  std::setlocale(LC_NUMERIC, "C");

  if (config.default_window_icon) {
    const RgbaImage& icon = *config.default_window_icon;
    const std::uint64_t expected = std::uint64_t{icon.width} * icon.height * 4;
    if (icon.width > 0 && icon.height > 0 && icon.width <= 4096 && icon.height <= 4096 &&
        icon.rgba.size() == expected) {
      GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
      GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
          bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
          static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
      g_bytes_unref(bytes);
      gtk_window_set_default_icon(pixbuf.get());
    }
  }

  // Web data is the player's save game: it lives in the per-user data folder and is never
  // ephemeral. WebKit writes localStorage to SQLite in its network process as it changes.
  auto data_dir = app_data_dir(config.identifier);
  if (!data_dir.ok())
    return Status::error("no folder for the web view's data: " + data_dir.message());
  const fs::path base = data_dir.value() / "webview";
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return Status::error("cannot create " + base.string() + ": " + ec.message());
  fs::permissions(base, fs::perms::owner_all, fs::perm_options::replace, ec);
  const std::string data = (base / "data").string();
  const std::string cache = (base / "cache").string();
  GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  context_ = webkit_web_context_new_with_website_data_manager(manager.get());

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  for (const auto& scheme : schemes_) {
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &GtkBackend::on_scheme_request,
                                           this, nullptr);
    // Secure: the page is a secure context (storage, crypto, media work as on https).
    // CORS-enabled: fetch()/XHR to the scheme are allowed and answered with our headers.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  load_http_alias();
  return {};
}

// The module that fw_http_alias builds (framework/CMakeLists.txt).
constexpr const char* kHttpAliasModule = "libfw_http_alias.so";

void GtkBackend::load_http_alias() {
  if (schemes_.empty()) return;
  // Without the module the pages still work; only their absolute "http://S.localhost/..."
  // addresses do not.
  const auto without_it = [&](const std::string& why) {
    std::fprintf(stderr,
                 "fw::gtk: %s; a page's requests to http://%s.localhost/ go to the network\n",
                 why.c_str(), schemes_.front().c_str());
  };
  fs::path dir = options_.web_extensions_dir;
  if (dir.empty()) {
    // Beside the executable, never relative to the working folder: WebKit loads every module
    // of this folder into its web processes.
    const auto resources = resource_dir();
    if (!resources.ok()) return without_it(resources.message());
    dir = resources.value() / "webkit-extensions";
  }
  std::error_code ec;
  if (!fs::is_regular_file(dir / kHttpAliasModule, ec))
    return without_it((dir / kHttpAliasModule).string() + " not found");
  web_extensions_dir_ = dir.string();
  g_signal_connect(context_, "initialize-web-extensions",
                   G_CALLBACK(&GtkBackend::on_initialize_web_extensions), this);
}

// Emitted before each new web process starts.
void GtkBackend::on_initialize_web_extensions(WebKitWebContext* context, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  webkit_web_context_set_web_extensions_directory(context, backend->web_extensions_dir_.c_str());
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& scheme : backend->schemes_) g_variant_builder_add(&list, "s", scheme.c_str());
  // Takes the floating reference.
  webkit_web_context_set_web_extensions_initialization_user_data(context,
                                                                 g_variant_builder_end(&list));
}

// ---- single instance

Result<bool> GtkBackend::hand_over_to_running_instance(const std::vector<std::string>& argv,
                                                       const std::string& /*cwd*/) {
  return single_instance_.hand_over(host_->config().identifier, argv, options_.hand_over_limit,
                                    options_.session_bus_grace,
                                    [this](std::vector<std::string> args, std::string cwd) {
                                      host_->second_instance(std::move(args), std::move(cwd));
                                    });
}

// ---- event loop

int GtkBackend::run() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  // The setup hook runs as the first thing the loop does; requests, second starts and window
  // events that arrive meanwhile wait until it has returned.
  struct SetupState {
    GtkBackend* backend;
    bool failed = false;
  } state{this};
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<SetupState*>(data);
        Status status = s->backend->host_->setup();
        if (!status.ok()) {
          s->failed = true;
          g_main_loop_quit(s->backend->loop_.load());
          return G_SOURCE_REMOVE;
        }
        s->backend->single_instance_.event_loop_running();
        s->backend->host_->run_event(RunEvent::Ready);
        if (s->backend->exit_requested_) g_main_loop_quit(s->backend->loop_.load());
        return G_SOURCE_REMOVE;
      },
      &state, nullptr);
  g_main_loop_run(loop_.load());
  // The windows go now; a later start that arrives from here on is left to start by itself.
  single_instance_.stop_taking_starts();
  if (state.failed) return 1;

  host_->run_event(RunEvent::Exit);
  // Close what is still open so that each web view ends its page normally. Storage needs no
  // waiting here: WebKit's network process holds and writes localStorage, and it finishes its
  // writes even when this process is killed right after a page's setItem (measured with
  // WebKitGTK 2.50: the value was there at the next start every time).
  std::vector<GtkWidget*> open;
  for (auto& [label, window] : windows_) {
    if (window->window_) open.push_back(window->window_);
  }
  for (GtkWidget* w : open) gtk_widget_destroy(w);
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  return exit_code_;
}

void GtkBackend::exit(int code) {
  exit_code_ = code;
  const bool first = !exit_requested_.exchange(true);
  single_instance_.stop_taking_starts();
  GMainLoop* loop = loop_.load();
  if (first && loop && on_main_thread()) host_->run_event(RunEvent::ExitRequested);
  // g_main_loop_quit may be called from any thread. A quit before the loop runs is lost, so the
  // setup step, the loop's first work, looks at the flag as well.
  if (loop) g_main_loop_quit(loop);
}

// ---- scheme requests

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkBackend*>(self)->begin_request(request);
}

void GtkBackend::begin_request(WebKitURISchemeRequest* request) {
#if WEBKIT_CHECK_VERSION(2, 40, 0)
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);  // owned
#else
  GInputStream* body = nullptr;  // WebKitGTK before 2.40 does not hand out request bodies
#endif
  if (!body) {
    dispatch_request(request, {});
    return;
  }
  // Bodies are read asynchronously into memory so that the main loop keeps running meanwhile.
  struct Read {
    GtkBackend* backend;
    WebKitURISchemeRequest* request;
    GOutputStream* sink;
  };
  auto* read = new Read{this, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                        g_memory_output_stream_new_resizable()};
  g_output_stream_splice_async(
      read->sink, body,
      static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                            G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
      G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Read> read(static_cast<Read*>(data));
        GError* error = nullptr;
        const gssize n = g_output_stream_splice_finish(G_OUTPUT_STREAM(source), result, &error);
        if (n < 0) {
          PendingRequest pending(read->request);
          pending.fail("the request body could not be read: " +
                       take_message(error, "unknown error"));
        } else {
          auto* memory = G_MEMORY_OUTPUT_STREAM(read->sink);
          std::string bytes(static_cast<const char*>(g_memory_output_stream_get_data(memory)),
                            g_memory_output_stream_get_data_size(memory));
          read->backend->dispatch_request(read->request, std::move(bytes));
        }
        g_object_unref(read->sink);
        g_object_unref(read->request);
      },
      read);
  g_object_unref(body);
}

void GtkBackend::dispatch_request(WebKitURISchemeRequest* request, std::string body) {
  SchemeRequest req;
  const gchar* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.uri = gtk::to_page_uri(webkit_uri_scheme_request_get_uri(request), schemes_);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value))
      req.headers.emplace_back(name, value);
  }
  req.body = std::move(body);

  auto pending = std::make_shared<PendingRequest>(request);
  Responder responder([pending](SchemeResponse response) {
    on_main([pending, response = std::move(response)]() mutable {
      pending->finish(std::move(response));
    });
  });
  host_->scheme_request(webkit_uri_scheme_request_get_scheme(request), std::move(req),
                        std::move(responder));
}

// ---- windows

Result<std::shared_ptr<WindowImpl>> GtkBackend::create_window(const WindowConfig& config) {
  if (!on_main_thread()) panic("fw::gtk: create_window must be called on the main thread");
  if (windows_.count(config.label))
    return Status::error("a window labelled '" + config.label + "' exists");
  auto window = std::make_shared<GtkWindowImpl>(*this, config);
  window->build(config);
  windows_[config.label] = window;
  return std::shared_ptr<WindowImpl>(window);
}

void GtkWindowImpl::build(const WindowConfig& config) {
  navigation_ = std::make_unique<gtk::PageNavigation>(config.on_navigation, config.on_page_load,
                                                      backend_.schemes());
  // Settings are made before the view so that they hold from the first page on.
  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  if (!config.background_throttling) {
#if WEBKIT_CHECK_VERSION(2, 42, 0)
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features, i);
      for (const char* id : kHiddenPageThrottling) {
        if (g_strcmp0(webkit_feature_get_identifier(feature), id) == 0)
          webkit_settings_set_feature_enabled(settings.get(), feature, FALSE);
      }
    }
    webkit_feature_list_unref(features);
#endif
  }

  const gtk::BrowserArgs args = gtk::parse_browser_args(config.additional_browser_args);
  // Everything in args.ignored names a Chromium/WebView2 feature (e.g. --disable-features=...)
  // that WebKitGTK has no counterpart for; leaving them out changes nothing here.
  GObjectPtr<WebKitWebsitePolicies> policies;
  if (args.autoplay) {
    WebKitAutoplayPolicy autoplay = WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND;
    if (*args.autoplay == gtk::Autoplay::Allow) autoplay = WEBKIT_AUTOPLAY_ALLOW;
    if (*args.autoplay == gtk::Autoplay::Deny) autoplay = WEBKIT_AUTOPLAY_DENY;
    policies.reset(webkit_website_policies_new_with_policies("autoplay", autoplay, nullptr));
  }

  // Page scripts run in the page's own script world, in every frame, before its scripts (and
  // after the navigation's own, which hide what it switches on from the page).
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  navigation_->prepare(settings.get(), content.get());
  for (const std::string& source : config.page_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
  }

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", backend_.context(), "settings", settings.get(),
      "website-policies", policies.get(), "user-content-manager", content.get(), nullptr));
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);

  if (config.background_color) {
    const Color& c = *config.background_color;
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
    // The CSS is formatted by hand: printf-style formatting of fractions follows the locale.
    const unsigned alpha = c.a * 1000u / 255u;
    char css[128];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%u.%03u); }",
                  unsigned{c.r}, unsigned{c.g}, unsigned{c.b}, alpha / 1000, alpha % 1000);
    GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                   GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }

  if (backend_.menu()) install_menu(*backend_.menu());
  // The minimum applies to the web view, so the menu bar comes on top of it; the default size
  // likewise is that of the web view's area.
  if (config.min_inner_size) {
    gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(config.min_inner_size->width),
                                static_cast<int>(config.min_inner_size->height));
  }
  int menu_height = 0;
  if (menubar_) gtk_widget_get_preferred_height(menubar_, nullptr, &menu_height);
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(config.inner_size.width),
                              static_cast<int>(config.inner_size.height) + menu_height);

  navigation_->attach(view_);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWindowImpl::on_window_state),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowImpl::on_destroy), this);

  gtk_widget_show_all(window_);
  if (!config.url.empty()) {
    webkit_web_view_load_uri(view_, gtk::to_engine_uri(config.url, backend_.schemes()).c_str());
  }
}

gboolean GtkWindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<GtkWindowImpl*>(self)->fullscreen_ =
      (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  w->closed_ = true;
  w->navigation_->detach();
  if (w->accel_) g_object_unref(w->accel_);
  w->window_ = w->box_ = w->menubar_ = nullptr;
  w->accel_ = nullptr;
  w->view_ = nullptr;
  w->backend_.window_destroyed(*w);
}

void GtkBackend::window_destroyed(GtkWindowImpl& window) {
  auto it = windows_.find(window.label());
  if (it == windows_.end() || it->second.get() != &window) return;
  // The window object may be inside one of its own signal handlers: release it later.
  std::shared_ptr<GtkWindowImpl> keep = std::move(it->second);
  windows_.erase(it);
  post_to_main([keep] {});
  host_->window_closed(window.label());
  if (windows_.empty() && !exit_requested_) exit(0);
}

// ---- menu

struct MenuAction {
  GtkBackend* backend;
  std::string id;
  bool quit = false;
};

void on_menu_activate(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<MenuAction*>(data);
  if (action->quit) {
    action->backend->quit();
  } else {
    action->backend->host().menu_event(action->id);
  }
}

void connect_action(GtkWidget* item, MenuAction* action) {
  g_signal_connect_data(
      item, "activate", G_CALLBACK(on_menu_activate), action,
      [](gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }, GConnectFlags(0));
}

void GtkWindowImpl::install_menu(const Menu& menu) {
  if (menubar_) gtk_widget_destroy(menubar_);
  if (accel_) {
    gtk_window_remove_accel_group(GTK_WINDOW(window_), accel_);
    g_object_unref(accel_);
  }
  accel_ = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accel_);
  menubar_ = gtk_menu_bar_new();
  // The theme draws menu bars on the window's background; with a dark window colour the
  // theme's dark labels would vanish, so the bar keeps the theme's own background.
  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), "menubar { background-color: @theme_bg_color; }", -1,
                                  nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(menubar_),
                                 GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  for (const Submenu& sub : menu.submenus) {
    // Labels are taken literally: no mnemonics.
    GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
    GtkWidget* items = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(items), accel_);
    for (const MenuEntry& entry : sub.items) {
      GtkWidget* item = nullptr;
      if (const auto* plain = std::get_if<MenuItem>(&entry)) {
        item = gtk_menu_item_new_with_label(plain->label.c_str());
        gtk_widget_set_sensitive(item, plain->enabled);
        if (plain->accelerator) {
          // set_menu has checked every accelerator before.
          if (auto acc = gtk::parse_accelerator(*plain->accelerator)) {
            gtk_widget_add_accelerator(item, "activate", accel_, acc->key, acc->mods,
                                       GTK_ACCEL_VISIBLE);
          }
        }
        connect_action(item, new MenuAction{&backend_, plain->id});
      } else if (const auto* quit = std::get_if<PredefinedQuit>(&entry)) {
        item = gtk_menu_item_new_with_label(quit->label.c_str());
        connect_action(item, new MenuAction{&backend_, {}, true});
      } else {
        item = gtk_separator_menu_item_new();
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(items), item);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
    gtk_menu_shell_append(GTK_MENU_SHELL(menubar_), top);
  }
  gtk_box_pack_start(GTK_BOX(box_), menubar_, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box_), menubar_, 0);
  gtk_widget_show_all(menubar_);
}

Status GtkBackend::set_menu(const Menu& menu) {
  if (!on_main_thread()) panic("fw::gtk: set_menu must be called on the main thread");
  for (const Submenu& sub : menu.submenus) {
    for (const MenuEntry& entry : sub.items) {
      const auto* item = std::get_if<MenuItem>(&entry);
      if (item && item->accelerator && !gtk::parse_accelerator(*item->accelerator)) {
        return Status::error("menu item '" + item->id + "': unknown accelerator '" +
                             *item->accelerator + "'");
      }
    }
  }
  menu_ = menu;
  for (auto& [label, window] : windows_) {
    if (window->window_) window->install_menu(menu);
  }
  return {};
}

// ---- opener and deep links

Status GtkBackend::open_url(const std::string& url) {
  // GIO's lookup of the default application and the launch are safe on any thread.
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
    return Status::error(take_message(error, "cannot open " + url));
  return {};
}

Status GtkBackend::register_url_scheme(const std::string& scheme) {
  const Config& config = host_->config();
  if (!valid_scheme(scheme)) return Status::error("not a URL scheme: '" + scheme + "'");
  // The identifier names a file; only a valid application id (letters, digits, "_", "-", ".")
  // can be one safely.
  if (Status valid = gtk::check_application_id(config.identifier); !valid.ok()) return valid;

  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Status::error("cannot read /proc/self/exe: " + ec.message());
  // The data folder by the same rule as the application-data folder.
  const auto data = app_data_dir(config.identifier);
  if (!data.ok()) return data.status();
  const fs::path dir = data.value().parent_path() / "applications";
  fs::create_directories(dir, ec);
  if (ec) return Status::error("cannot create " + dir.string() + ": " + ec.message());
  const fs::path file = dir / (config.identifier + ".desktop");

  // One entry serves every scheme registered in this run.
  std::set<std::string> all = url_schemes_;
  std::string lower = scheme;
  for (char& c : lower) c = g_ascii_tolower(c);
  all.insert(lower);
  const std::string text =
      gtk::desktop_entry_text(config.product_name.empty() ? config.identifier : config.product_name,
                              exe.string(), std::vector<std::string>(all.begin(), all.end()));
  gchar* old = nullptr;
  gsize old_size = 0;
  const bool same = g_file_get_contents(file.c_str(), &old, &old_size, nullptr) &&
                    std::string(old, old_size) == text;
  g_free(old);
  GError* error = nullptr;
  if (!same &&
      !g_file_set_contents(file.c_str(), text.data(), static_cast<gssize>(text.size()), &error))
    return Status::error(take_message(error, "cannot write " + file.string()));
  url_schemes_ = std::move(all);

  GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(file.c_str()));
  if (!info) return Status::error("GIO does not accept the desktop entry " + file.string());
  const std::string type = "x-scheme-handler/" + scheme;
  if (!g_app_info_set_as_default_for_type(G_APP_INFO(info.get()), type.c_str(), &error))
    return Status::error(take_message(error, "cannot make " + file.string() + " the default"));
  return {};
}

}  // namespace

std::unique_ptr<Backend> make_gtk_backend(GtkBackendOptions options) {
  return std::make_unique<GtkBackend>(options);
}

}  // namespace fw
