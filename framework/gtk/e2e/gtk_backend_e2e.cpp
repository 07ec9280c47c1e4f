// End-to-end test of the GTK/WebKitGTK backend in a real X display and D-Bus session.
//
// Run as `xvfb-run -a dbus-run-session -- gtk_backend_e2e`. The test process itself never opens
// a window: it starts a window manager (openbox, for full screen and focus) and then this same
// program again in a child mode per scenario, each a real application built with fw::Builder
// and the GTK backend. A child reports what it sees as lines on standard output ("ok <step>",
// "fail <step>: ...", "nav <url>", ...), and the test reads them with a time limit.
//
// Child modes (first argument "--child"):
//   serve      page from a scheme handler that answers on other threads, fetch with a body,
//              navigation and page-load handlers, eval from a worker, full screen by call and
//              by menu accelerator, reload accelerator
//   store V    writes localStorage "save" = V, exits at once afterwards
//   store-kill V  the same, but the process kills itself (SIGKILL) instead of exiting
//   load       reads localStorage "save"; then Alt+F4 closes the window, which ends the app
//   primary    first instance: deep-link registration, opener, waits for a second start
//   secondary  a second start of the primary's identifier with extra arguments
//   stalled-primary      a first instance whose setup hook blocks for 20 s
//   impatient-secondary  a second start that waits at most 1 s for the first instance
//   lingering-primary H  first instance that ends on its first later start, its handler then
//                        holding the main thread for H ms, and whose process stays 3 s after
//                        its event loop has ended
//   late-start URL       a later start of the lingering primary's identifier with a deep link;
//                        as the first instance it prints its start URL and ends
//   vanishing-owner      owns the lingering primary's name and ends as soon as a later start
//                        asks it anything
//   relayed-primary      first instance with a 4 s limit that ends on its first later start
//   relayed-secondary URL  a later start of the relayed primary's identifier, 4 s limit
//   impatient-first      a first start that waits at most 1 s for the session bus, shows its
//                        page and ends
//   dead-bus-first       the same, but a session bus that has not answered then gets only
//                        2 s more
//   bad-first-page       a window whose first page cannot be loaded
//   setup-fails          a setup hook that fails
//   http-alias           pages, frames and requests that write the absolute page form, with
//                        a port, user info or upper case, and a form posted to it
//   http-alias-missing   the same first page with no web-process extension to be found
//   withdrawn  a navigation of the page cancelled in the backend's script world, then a frame
//              of the same address; what a page script sees of the Navigation API
// A start with one argument of the scheme "kvprobe" (the opener's launch through the desktop
// entry registered by "primary") writes that argument to $KV_E2E_DIR/opened.txt.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/framework.h"
#include "framework/gtk.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------------------------
// Child side

// Lines seen by a child: printed at once and kept for the driver thread to wait on.
class Seen {
 public:
  void add(const std::string& line) {
    {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      std::cout << line << std::endl;
    }
    cv_.notify_all();
  }
  // Waits until `count` lines start with `prefix`; false after `timeout`.
  bool wait_for(const std::string& prefix, std::chrono::milliseconds timeout, int count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      int n = 0;
      for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0;
      return n >= count;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

fw::Config child_config(const std::string& identifier) {
  fw::Config c;
  c.product_name = "Kolvastrend E2E";
  c.version = "3.0.0";
  c.identifier = identifier;
  return c;
}

// Builds the child's application from `b` and runs it. A build error is printed as
// "fail build: <text>" and gives 2; `say_handed_over` prints whether a running instance took
// this start.
int build_and_run(fw::Builder& b, fw::Config config,
                  std::vector<std::string> argv = {"gtk_backend_e2e"},
                  bool say_handed_over = false) {
  auto built = b.build(std::move(config), std::move(argv));
  if (!built.ok()) {
    std::cout << "fail build: " << built.message() << std::endl;
    return 2;
  }
  if (say_handed_over) std::cout << "handed_over " << built.value().handed_over() << std::endl;
  return std::move(built).value().run({});
}

fw::WindowConfig window_config(std::shared_ptr<Seen> seen, const std::string& url) {
  fw::WindowConfig wc;
  wc.label = "main";
  wc.url = url;
  wc.title = "Kolvastrend E2E";
  wc.inner_size = {1280, 800};
  wc.min_inner_size = fw::LogicalSize{480, 320};
  wc.background_color = fw::Color{11, 16, 32, 255};
  wc.additional_browser_args =
      "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
      "--autoplay-policy=no-user-gesture-required";
  wc.background_throttling = false;
  // Pages report by navigating to https addresses, which are refused here.
  wc.on_navigation = [seen](const std::string& u) {
    seen->add("nav " + u);
    return u.rfind("https://", 0) != 0;
  };
  wc.on_page_load = [seen](fw::PageLoadEvent e, const std::string& u) {
    seen->add(std::string("load ") + (e == fw::PageLoadEvent::Started ? "Started " : "Finished ") +
              u);
  };
  return wc;
}

fw::SchemeResponse html(std::string body) {
  fw::SchemeResponse r;
  r.headers = {{"content-type", "text/html; charset=utf-8"}, {"cache-control", "no-cache"}};
  r.body = std::move(body);
  return r;
}

// Runs a command and reports whether it ended with 0.
bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// Gives the visible test window the input focus (GTK's hidden leader window bears the title
// too, hence --onlyvisible).
#define KV_FIND_WINDOW \
  "timeout 10 xdotool search --sync --onlyvisible --limit 1 --name '^Kolvastrend E2E$'"
constexpr const char* kFind = KV_FIND_WINDOW;
constexpr const char* kActivate = KV_FIND_WINDOW " windowactivate --sync";

bool poll_fullscreen(const fw::Window& w, bool want, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto r = w.is_fullscreen();
    if (r.ok() && r.value() == want) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

const char* kServePage = R"(<!doctype html><html><head><meta charset="utf-8">
<title>E2E</title></head><body><p id="u">ä</p><script>
// A request that is still open when the page reloads; its answer comes afterwards.
if (!sessionStorage.getItem('slow')) {
  sessionStorage.setItem('slow', '1');
  fetch('/__slow').catch(() => {});
}
(async () => {
  let q = '';
  try {
    const r = await fetch('/__echo?q=1', {method: 'POST', body: 'ping-ä', headers: {'X-Test': 'yes'}});
    const t = await r.text();
    const d = await fetch('/__drop');
    q = 's=' + r.status + '&h=' + encodeURIComponent(r.headers.get('x-order')) +
        '&t=' + encodeURIComponent(t) + '&d=' + d.status +
        '&c=' + document.getElementById('u').textContent.charCodeAt(0) +
        '&secure=' + window.isSecureContext + '&size=' + innerWidth + 'x' + innerHeight;
  } catch (e) {
    q = 'error=' + encodeURIComponent(String(e));
  }
  location.href = 'https://example.invalid/report?' + q;
})();
</script></body></html>)";

int child_serve() {
  auto seen = std::make_shared<Seen>();
  fw::Builder b(fw::make_gtk_backend());
  b.register_async_scheme(
      "kvgame", [seen](const fw::App&, fw::SchemeRequest req, fw::Responder responder) {
        std::string test_header;
        for (const auto& [n, v] : req.headers) {
          if (n == "X-Test" || n == "x-test") test_header = v;
        }
        seen->add("request " + req.method + " " + req.uri);
        // Answered from a thread of its own, as the shell does.
        std::thread([seen, req = std::move(req), test_header,
                     responder = std::move(responder)]() mutable {
          const std::string path = req.uri.substr(0, req.uri.find('?'));
          if (path == "http://kvgame.localhost/index.html") {
            responder.respond(html(kServePage));
          } else if (path == "http://kvgame.localhost/__slow") {
            // Answered only once the page has been reloaded and has given up on this request.
            seen->wait_for("ok accelerator-reload", 40s);
            responder.respond(html("late"));
            seen->add("slow answered");
          } else if (path == "http://kvgame.localhost/__echo") {
            fw::SchemeResponse r;
            r.status = 201;
            r.headers = {{"content-type", "text/plain; charset=utf-8"}, {"x-order", "1"}};
            r.body = req.method + ":" + req.body + ":" + test_header;
            responder.respond(std::move(r));
          }
          // Anything else: the responder is dropped unanswered, which answers 500.
        }).detach();
      });
  b.setup([seen](const fw::App& app) -> fw::Status {
    app.on_menu_event([seen](const fw::App& a, const std::string& id) {
      seen->add("menu " + id);
      auto w = a.get_window("main");
      if (!w) return;
      if (id == "reload") (void)w->eval("location.reload()");
      if (id == "fs") {
        auto on = w->is_fullscreen();
        (void)w->set_fullscreen(!(on.ok() && on.value()));
      }
    });
    // The menu goes in before the window exists, as the shell does it.
    fw::Menu menu;
    menu.submenus.push_back({"Kolvastrend",
                             {fw::MenuItem{"fs", "Full screen", true, "F11"}, fw::Separator{},
                              fw::PredefinedQuit{"Quit"}}});
    menu.submenus.push_back({"View",
                             {fw::MenuItem{"fs", "Full screen", true, std::nullopt},
                              fw::MenuItem{"reload", "Reload", true, "CmdOrCtrl+R"}}});
    if (auto s = app.set_menu(menu); !s.ok()) return s;
    auto w = app.build_window(window_config(seen, "http://kvgame.localhost/index.html"));
    if (!w.ok()) return w.status();
    // The configuration's icon became GTK's default window icon (same process, main thread).
    GList* icons = gtk_window_get_default_icon_list();
    GdkPixbuf* icon = icons ? GDK_PIXBUF(icons->data) : nullptr;
    const bool icon_ok = icon && gdk_pixbuf_get_width(icon) == 2 &&
                         gdk_pixbuf_get_height(icon) == 1 && gdk_pixbuf_get_has_alpha(icon) &&
                         gdk_pixbuf_get_pixels(icon)[0] == 200 &&
                         gdk_pixbuf_get_pixels(icon)[7] == 77;
    g_list_free(icons);
    seen->add(icon_ok ? "ok window-icon" : "fail window-icon");

    std::thread([app, seen] {
      int failures = 0;
      auto check = [&](bool ok, const std::string& step) {
        seen->add((ok ? "ok " : "fail ") + step);
        failures += !ok;
        return ok;
      };
      auto w = app.get_window("main");
      if (check(seen->wait_for("nav https://example.invalid/report?", 20s), "page-report") && w) {
        // The page has no background of its own, so the web view's colour shows below the
        // text: #0B1020 in the middle of the window.
        check(sh(std::string("import -window \"$(") + kFind +
                 ")\" -crop 1x1+640+500 +repage "
                 "txt:- | grep -q 'srgb(11,16,32)'"),
              "background-colour");
        // A script queued from this (non-main) thread.
        check(w->eval("location.href = 'https://example.invalid/from-worker'").ok(), "eval-call");
        check(seen->wait_for("nav https://example.invalid/from-worker", 10s), "eval-worker");
        check(w->set_fullscreen(true).ok() && poll_fullscreen(*w, true, 5s), "fullscreen-on");
        check(w->set_fullscreen(false).ok() && poll_fullscreen(*w, false, 5s), "fullscreen-off");
        // Keys reach the focused window through the X server, like a player's.
        sh(kActivate);
        check(
            sh("xdotool key F11") && seen->wait_for("menu fs", 5s) && poll_fullscreen(*w, true, 5s),
            "accelerator-f11-on");
        check(sh("xdotool key F11") && seen->wait_for("menu fs", 5s, 2) &&
                  poll_fullscreen(*w, false, 5s),
              "accelerator-f11-off");
        check(sh("xdotool key ctrl+r") && seen->wait_for("menu reload", 5s) &&
                  seen->wait_for("request GET http://kvgame.localhost/index.html", 10s, 2),
              "accelerator-reload");
        // The late answer to the abandoned request is taken without harm (criticals are fatal
        // in the children).
        check(seen->wait_for("slow answered", 5s), "late-answer");
        std::this_thread::sleep_for(300ms);
        check(w->eval("document.title").ok(), "alive-after-late-answer");
        // A load that fails (WebKit cannot show the scheme) still reports Finished, with the
        // failed address although the view has none at that moment.
        check(w->eval("location.href = 'nosuch://x/y'").ok() &&
                  seen->wait_for("load Finished nosuch://x/y", 10s),
              "failed-load-finished");
      }
      app.exit(failures == 0 ? 0 : 3);
    }).detach();
    return {};
  });
  auto config = child_config("org.kolvastrend.E2eServe");
  config.default_window_icon = fw::RgbaImage{{200, 0, 0, 255, 0, 0, 200, 77}, 2, 1};
  return build_and_run(b, std::move(config));
}

const char* kStorePage = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const v = new URLSearchParams(location.search).get('v');
if (v !== null) {
  localStorage.setItem('save', v);
  location.href = 'https://example.invalid/stored';
} else {
  location.href = 'https://example.invalid/read?v=' + encodeURIComponent(localStorage.getItem('save'));
}
</script></body></html>)";

// `value` empty: read mode. `kill_after_store`: the process kills itself right after the page
// wrote its value, as a crash or a power-off of the program would.
int child_storage(const std::string& value, bool kill_after_store) {
  auto seen = std::make_shared<Seen>();
  fw::Builder b(fw::make_gtk_backend());
  b.register_async_scheme("kvgame", [](const fw::App&, fw::SchemeRequest, fw::Responder r) {
    r.respond(html(kStorePage));
  });
  b.setup([seen, value, kill_after_store](const fw::App& app) -> fw::Status {
    std::string url = "http://kvgame.localhost/index.html";
    if (!value.empty()) url += "?v=" + value;
    auto wc = window_config(seen, url);
    wc.on_navigation = [seen, app, kill_after_store](const std::string& u) {
      seen->add("nav " + u);
      // Ends the program right after the page wrote its value: what the engine has by then
      // must survive.
      if (u == "https://example.invalid/stored") {
        if (kill_after_store) raise(SIGKILL);
        app.exit(0);
      }
      if (u.rfind("https://example.invalid/read", 0) == 0) {
        std::thread([] {
          // A separate command: chained to the search, xdotool would send the key to the window
          // itself, where the window manager's binding never sees it.
          sh(kActivate);
          sh("xdotool key alt+F4");
        }).detach();
      }
      return u.rfind("https://", 0) != 0;
    };
    auto w = app.build_window(wc);
    return w.ok() ? fw::Status() : w.status();
  });
  return build_and_run(b, child_config("org.kolvastrend.E2eStorage"));
}

// The items, each in square brackets, one after the other: "[a][b]".
std::string bracketed(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += "[" + item + "]";
  return out;
}

int child_primary(bool stall) {
  auto seen = std::make_shared<Seen>();
  fw::Builder b(fw::make_gtk_backend());
  b.single_instance([seen](const fw::App& app, std::vector<std::string> argv, std::string cwd) {
    seen->add("second " + bracketed(argv) + " cwd " + cwd);
    if (auto w = app.get_window("main")) {
      const bool ops = w->unminimize().ok() && w->show().ok() && w->set_focus().ok();
      seen->add(std::string(ops ? "ok" : "fail") + " window-back");
    }
    app.exit(0);
  });
  b.deep_link();
  b.opener();
  b.register_async_scheme("kvgame", [](const fw::App&, fw::SchemeRequest, fw::Responder r) {
    r.respond(html("<!doctype html><title>primary</title>"));
  });
  b.setup([seen, stall](const fw::App& app) -> fw::Status {
    if (stall) {
      // A first instance that does not get to its event loop for a long time.
      seen->add("stalling");
      std::this_thread::sleep_for(20s);
    }
    auto reg = app.register_deep_link_scheme("kvprobe");
    seen->add(reg.ok() ? "ok register" : "fail register: " + reg.message());
    auto opened = app.open_url("kvprobe://hello/world?x=1&y=a%20b");
    seen->add(opened.ok() ? "ok open" : "fail open: " + opened.message());
    auto w = app.build_window(window_config(seen, "http://kvgame.localhost/index.html"));
    if (!w.ok()) return w.status();
    seen->add("ready");
    return {};
  });
  return build_and_run(b, child_config("org.kolvastrend.E2ePrimary"));
}

int child_secondary(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  fw::Builder b(fw::make_gtk_backend({limit}));
  b.single_instance([](const fw::App&, std::vector<std::string>, std::string) {
    std::cout << "secondary got a second start" << std::endl;
  });
  b.setup([](const fw::App&) -> fw::Status {
    std::cout << "secondary ran its setup" << std::endl;
    return {};
  });
  return build_and_run(b, child_config("org.kolvastrend.E2ePrimary"), std::move(argv), true);
}

// Backend options with a hand-over limit of `limit`, the rest as by default.
fw::GtkBackendOptions with_limit(std::chrono::milliseconds limit) {
  fw::GtkBackendOptions options;
  options.hand_over_limit = limit;
  return options;
}

// Makes `b` a first instance that shows a page titled `title` and ends after the first later
// start it takes, whose arguments it records; after it has asked its event loop to end, its
// second-start handler still holds the main thread for `hold`.
void make_ending_primary(fw::Builder& b, std::shared_ptr<Seen> seen, const std::string& title,
                         std::chrono::milliseconds hold) {
  b.single_instance([seen, hold](const fw::App& app, std::vector<std::string> argv, std::string) {
    seen->add("second " + bracketed(argv));
    app.exit(0);
    seen->add("exiting");
    std::this_thread::sleep_for(hold);
  });
  b.register_async_scheme("kvgame", [title](const fw::App&, fw::SchemeRequest, fw::Responder r) {
    r.respond(html("<!doctype html><title>" + title + "</title>"));
  });
  b.setup([seen](const fw::App& app) -> fw::Status {
    auto w = app.build_window(window_config(seen, "http://kvgame.localhost/index.html"));
    if (!w.ok()) return w.status();
    seen->add("ready");
    return {};
  });
}

// A first instance whose end is drawn out: the first later start it takes ends its event loop,
// after which its second-start handler still holds the main thread for `hold`; once the loop
// has ended, the process stays `linger` longer before it exits. Later starts that come in
// meanwhile reach a running instance that no longer takes them.
int child_lingering_primary(std::chrono::milliseconds hold, std::chrono::milliseconds linger) {
  auto seen = std::make_shared<Seen>();
  fw::Builder b(fw::make_gtk_backend(with_limit(10s)));
  make_ending_primary(b, seen, "lingering", hold);
  const int code = build_and_run(b, child_config("org.kolvastrend.E2eLinger"));
  seen->add("loop ended");
  std::this_thread::sleep_for(linger);
  return code;
}

// A later start of the lingering primary's identifier with a deep link. Should it become the
// first instance, its setup hook prints the start URL that the deep-link facility recorded and
// ends the application.
int child_late_start(std::vector<std::string> argv) {
  fw::Builder b(fw::make_gtk_backend(with_limit(10s)));
  b.single_instance([](const fw::App&, std::vector<std::string>, std::string) {});
  b.deep_link();
  b.setup([](const fw::App& app) -> fw::Status {
    auto current = app.deep_link_current();
    const std::string urls = current.ok() && current.value() ? bracketed(*current.value()) : "";
    std::cout << "first instance with " << urls << std::endl;
    app.exit(0);
    return {};
  });
  fw::Config config = child_config("org.kolvastrend.E2eLinger");
  config.plugins["deep-link"] = R"({"desktop":{"schemes":["kolvastrend"]}})";
  return build_and_run(b, std::move(config), std::move(argv), true);
}

// A first instance with a hand-over limit of 4 s that ends after the first later start.
int child_relayed_primary() {
  auto seen = std::make_shared<Seen>();
  fw::Builder b(fw::make_gtk_backend(with_limit(4s)));
  make_ending_primary(b, seen, "relayed", 0ms);
  return build_and_run(b, child_config("org.kolvastrend.E2eRelayed"), {"gtk_backend_e2e"}, true);
}

// Owns the lingering primary's name on the session bus the way a running instance does, and
// ends its process, without an answer, as soon as a later start asks for its actions (which
// GLib does while that start registers).
int child_vanishing_owner() {
  static const char kActions[] =
      "<node><interface name='org.gtk.Actions'><method name='DescribeAll'>"
      "<arg type='a{s(bgav)}' name='descriptions' direction='out'/></method></interface></node>";
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kActions, nullptr);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!info || !bus) return 2;
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         GDBusMethodInvocation*, gpointer) {
        std::cout << "asked, leaving" << std::endl;
        _exit(0);
      },
      nullptr,
      nullptr,
      {}};
  if (!g_dbus_connection_register_object(bus, "/org/kolvastrend/E2eLinger", info->interfaces[0],
                                         &vtable, nullptr, nullptr, nullptr))
    return 2;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kolvastrend.E2eLinger", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  guint32 result = 0;
  if (reply) g_variant_get(reply, "(u)", &result);
  if (reply) g_variant_unref(reply);
  if (result != 1) return 2;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
  std::cout << "owning" << std::endl;
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}

// A later start of the relayed primary's identifier, with the same limit.
int child_relayed_secondary(std::vector<std::string> argv) {
  fw::Builder b(fw::make_gtk_backend(with_limit(4s)));
  b.single_instance([](const fw::App&, std::vector<std::string>, std::string) {});
  b.setup([](const fw::App& app) -> fw::Status {
    std::cout << "secondary ran its setup" << std::endl;
    app.exit(0);
    return {};
  });
  return build_and_run(b, child_config("org.kolvastrend.E2eRelayed"), std::move(argv), true);
}

// A local HTTP server for the "redirect" child: "/redirect" answers with a redirect to an https
// address (which the test's navigation handler refuses), anything else with a small page.
// `on_request` hears the first line of each request. Returns its port; it serves until the
// process ends.
int start_redirecting_server(std::function<void(const std::string&)> on_request = {}) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
    return -1;
  std::thread([listener, on_request] {
    for (;;) {
      const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char buf[4096];
      const ssize_t n = read(client, buf, sizeof buf - 1);
      const std::string request(buf, n > 0 ? static_cast<size_t>(n) : 0);
      if (on_request) on_request(request.substr(0, request.find("\r\n")));
      const std::string answer =
          request.rfind("GET /redirect", 0) == 0
              ? "HTTP/1.1 302 Found\r\nLocation: https://example.invalid/after-redirect\r\n"
                "Content-Length: 0\r\nConnection: close\r\n\r\n"
              : "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 9\r\n"
                "Connection: close\r\n\r\n<p>ok</p>";
      (void)!write(client, answer.data(), answer.size());
      close(client);
    }
  }).detach();
  return ntohs(addr.sin_port);
}

// Starts the redirecting server and prints its origin ("origin http://127.0.0.1:<port>"), which
// it returns; on failure it prints "fail server" and returns the empty text.
std::string redirecting_origin(const std::shared_ptr<Seen>& seen,
                               std::function<void(const std::string&)> on_request = {}) {
  const int port = start_redirecting_server(std::move(on_request));
  if (port < 0) {
    std::cout << "fail server" << std::endl;
    return "";
  }
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  seen->add("origin " + origin);
  return origin;
}

// The page-load handler's addresses for loads of the main frame that the page starts: one that
// is allowed and then refused at its redirect, then one that is allowed and loads.
int child_redirect() {
  auto seen = std::make_shared<Seen>();
  const std::string origin = redirecting_origin(seen);
  if (origin.empty()) return 2;
  fw::Builder b(fw::make_gtk_backend());
  b.register_async_scheme("kvgame", [origin](const fw::App&, fw::SchemeRequest, fw::Responder r) {
    r.respond(
        html("<!doctype html><p>start</p><script>addEventListener('load', function () {"
             "setTimeout(function () { location.href = '" +
             origin + "/redirect'; }, 100); });</script>"));
  });
  b.setup([seen, origin](const fw::App& app) -> fw::Status {
    auto w = app.build_window(window_config(seen, "http://kvgame.localhost/index.html"));
    if (!w.ok()) return w.status();
    std::thread([app, seen, origin] {
      const bool refused = seen->wait_for("nav https://example.invalid/after-redirect", 20s) &&
                           seen->wait_for("load Finished", 10s, 2);
      seen->add(refused ? "ok redirect-refused" : "fail redirect-refused");
      auto w = app.get_window("main");
      if (refused && w) {
        (void)w->eval("location.href = '" + origin + "/page'");
        seen->wait_for("load Finished", 10s, 3);
      }
      std::this_thread::sleep_for(200ms);
      app.exit(0);
    }).detach();
    return {};
  });
  return build_and_run(b, child_config("org.kolvastrend.E2eRedirect"));
}

// The web view inside `widget`, or null (main thread).
WebKitWebView* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c && !found; c = c->next) found = find_web_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// Runs `script` in the script world `world` of the page of this process's window, from any
// thread; `seen` gets "world ok" or "world fail: <why>" once it ran. Tests reach the backend's
// own world this way, which the framework's contract does not offer.
void eval_in_world(std::shared_ptr<Seen> seen, std::string world, std::string script) {
  struct Job {
    std::shared_ptr<Seen> seen;
    std::string world, script;
  };
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        WebKitWebView* view = nullptr;
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w && !view; w = w->next) view = find_web_view(GTK_WIDGET(w->data));
        g_list_free(windows);
        if (!view) {
          job->seen->add("world fail: no web view");
          return G_SOURCE_REMOVE;
        }
        auto* seen = new std::shared_ptr<Seen>(job->seen);
        webkit_web_view_evaluate_javascript(
            view, job->script.c_str(), -1, job->world.c_str(), nullptr, nullptr,
            [](GObject* object, GAsyncResult* result, gpointer data) {
              std::unique_ptr<std::shared_ptr<Seen>> seen(static_cast<std::shared_ptr<Seen>*>(data));
              GError* error = nullptr;
              JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                  WEBKIT_WEB_VIEW(object), result, &error);
              (*seen)->add(value ? "world ok" : std::string("world fail: ") + error->message);
              if (value) g_object_unref(value);
              if (error) g_error_free(error);
            },
            seen);
        return G_SOURCE_REMOVE;
      },
      new Job{std::move(seen), std::move(world), std::move(script)});
}

// A navigation of the top page that is cancelled before it starts (here by a listener in the
// backend's own script world, the one place where a page could still cancel it) leaves nothing
// behind: a frame that loads the same address soon after is a frame's navigation, which the
// navigation handler never hears of. A script of WindowConfig::page_scripts sees no Navigation
// API. The handler refuses the cancelled address, so a frame taken for the page would not load.
int child_withdrawn() {
  auto seen = std::make_shared<Seen>();
  const std::string origin = redirecting_origin(seen, [seen](const std::string& line) {
    seen->add("served " + line.substr(0, line.rfind(' ')));
  });
  if (origin.empty()) return 2;
  fw::Builder b(fw::make_gtk_backend());
  b.register_async_scheme("kvgame", [](const fw::App&, fw::SchemeRequest, fw::Responder r) {
    r.respond(html("<!doctype html><p>start</p>"));
  });
  b.setup([seen, origin](const fw::App& app) -> fw::Status {
    auto wc = window_config(seen, "http://kvgame.localhost/index.html");
    wc.page_scripts = {"window.kvApiSeen = ['navigation', 'Navigation', 'NavigateEvent']"
                       ".filter(function (k) { return k in window; }).join('+') || 'none';"};
    wc.on_navigation = [seen](const std::string& u) {
      seen->add("nav " + u);
      return u.rfind("https://", 0) != 0 && u.find("/cancelled") == std::string::npos;
    };
    auto w = app.build_window(wc);
    if (!w.ok()) return w.status();
    std::thread([app, seen, origin] {
      int failures = 0;
      auto check = [&](bool ok, const std::string& step) {
        seen->add((ok ? "ok " : "fail ") + step);
        failures += !ok;
        return ok;
      };
      auto w = app.get_window("main");
      if (check(seen->wait_for("load Finished http://kvgame.localhost/index.html", 20s) && w,
                "page-loaded")) {
        check(w->eval("location.href = 'https://example.invalid/seen?' + kvApiSeen").ok() &&
                  seen->wait_for("nav https://example.invalid/seen?none", 10s),
              "page-script-sees-no-api");
        eval_in_world(seen, "fw-navigation",
                      "navigation.addEventListener('navigate', function (e) {"
                      "  if (e.destination.url.indexOf('/cancelled') >= 0) e.preventDefault();"
                      "}); true");
        if (check(seen->wait_for("world ok", 10s), "cancelling-listener")) {
          (void)w->eval("location.href = '" + origin +
                        "/cancelled'; setTimeout(function () {"
                        "  var f = document.createElement('iframe');"
                        "  f.src = '" + origin + "/cancelled';"
                        "  document.body.appendChild(f);"
                        "}, 300);");
          check(seen->wait_for("served GET /cancelled", 10s), "frame-loads");
        }
      }
      std::this_thread::sleep_for(200ms);
      app.exit(failures == 0 ? 0 : 3);
    }).detach();
    return {};
  });
  return build_and_run(b, child_config("org.kolvastrend.E2eWithdrawn"));
}

// A setup hook that shows `url` in a window and ends the application with 0 once the first
// load has finished.
fw::SetupHook show_once(std::shared_ptr<Seen> seen, std::string url) {
  return [seen, url](const fw::App& app) -> fw::Status {
    auto wc = window_config(seen, url);
    wc.on_page_load = [seen, app](fw::PageLoadEvent e, const std::string& u) {
      if (e != fw::PageLoadEvent::Finished) return;
      seen->add("load Finished " + u);
      app.exit(0);
    };
    auto w = app.build_window(wc);
    return w.ok() ? fw::Status() : w.status();
  };
}

// A first start that waits at most 1 s for the single-instance check (and `bus_grace` more for
// a session bus that has not answered), then shows a page and ends once it has loaded.
int child_impatient_first(const std::string& identifier, std::chrono::milliseconds bus_grace) {
  auto seen = std::make_shared<Seen>();
  fw::Builder b(fw::make_gtk_backend({1s, bus_grace}));
  b.single_instance([](const fw::App&, std::vector<std::string>, std::string) {});
  b.register_async_scheme("kvgame", [](const fw::App&, fw::SchemeRequest, fw::Responder r) {
    r.respond(html("<!doctype html><title>first</title>"));
  });
  b.setup(show_once(seen, "http://kvgame.localhost/index.html"));
  return build_and_run(b, child_config(identifier), {"gtk_backend_e2e"}, true);
}

// The first page of a new window cannot be loaded: the page-load handler still hears of its
// end, with the address asked for.
int child_bad_first_page() {
  auto seen = std::make_shared<Seen>();
  fw::Builder b(fw::make_gtk_backend());
  b.setup(show_once(seen, "nosuch://first/page"));
  return build_and_run(b, child_config("org.kolvastrend.E2eBadPage"));
}

int child_setup_fails() {
  fw::Builder b(fw::make_gtk_backend());
  b.setup([](const fw::App&) -> fw::Status { return fw::Status::error("kaputt"); });
  return build_and_run(b, child_config("org.kolvastrend.E2eFail"));
}

// The first page of the "http-alias" children: an image, a frame, fetch and XMLHttpRequest of
// the page form written absolutely (with a port, user info, upper case), one image of a host
// that only begins like the game's, then a navigation of the page to another page in that form.
const char* kAliasPage = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<img id="i" src="http://u:p@kvgame.localhost/pic?user">
<img id="e" src="http://kvgame.localhost.invalid/pic?foreign">
<iframe id="f" src="HTTP://KVGAME.LOCALHOST/frame"></iframe>
<script>
addEventListener('load', async () => {
  const r = {img: document.getElementById('i').naturalWidth,
             foreign: document.getElementById('e').naturalWidth};
  try { r.frame = document.getElementById('f').contentDocument.body.textContent; }
  catch (e) { r.frame = 'error'; }
  try { r.fetch = await (await fetch('http://kvgame.localhost:8080/text?fetch')).text(); }
  catch (e) { r.fetch = 'error'; }
  r.xhr = await new Promise((done) => {
    const x = new XMLHttpRequest();
    x.open('GET', 'http://kvgame.localhost/text?xhr');
    x.onload = () => done(x.responseText);
    x.onerror = () => done('error');
    x.send();
  });
  const q = Object.keys(r).map((k) => k + '=' + encodeURIComponent(r[k])).join('&');
  location.href = 'https://example.invalid/sub?' + q;
  setTimeout(() => { location.href = 'http://KVGAME.localhost/second?s=1#teil'; }, 300);
});
</script></body></html>)";

// Posts a form to the page form of the game's own address.
const char* kAliasSecond = R"(<!doctype html><html><body>
<form id="f" method="post" action="http://kvgame.localhost/posted?p=1">
<input name="spielstand" value="geheim"></form>
<script>addEventListener('load', () => document.getElementById('f').submit());</script>
</body></html>)";

// A GIF of 1 x 1 pixel.
const unsigned char kGif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04,
                              0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
                              0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};

// `extensions` names the folder of the web-process extension ("" for the default).
int child_http_alias(const std::string& extensions) {
  // The backend's line about a missing extension goes where the test reads.
  dup2(1, 2);
  auto seen = std::make_shared<Seen>();
  fw::GtkBackendOptions options;
  options.web_extensions_dir = extensions;
  fw::Builder b(fw::make_gtk_backend(options));
  b.register_async_scheme("kvgame", [seen](const fw::App&, fw::SchemeRequest req,
                                           fw::Responder responder) {
    seen->add("request " + req.method + " " + req.uri +
              (req.body.empty() ? "" : " body " + req.body));
    const std::string path = req.uri.substr(0, req.uri.find('?'));
    fw::SchemeResponse r = html("");
    if (path == "http://kvgame.localhost/index.html") {
      r.body = kAliasPage;
    } else if (path == "http://kvgame.localhost/pic") {
      r.headers = {{"content-type", "image/gif"}};
      r.body.assign(reinterpret_cast<const char*>(kGif), sizeof kGif);
    } else if (path == "http://kvgame.localhost/frame") {
      r.body = "<p>rahmen</p>";
    } else if (path == "http://kvgame.localhost/text") {
      r.headers = {{"content-type", "text/plain"}, {"access-control-allow-origin", "*"}};
      r.body = "antwort";
    } else if (path == "http://kvgame.localhost/second") {
      r.body = kAliasSecond;
    } else if (path == "http://kvgame.localhost/posted") {
      r.body = "<script>location.href = 'https://example.invalid/posted?at=' + "
               "encodeURIComponent(location.href);</script>";
    } else {
      r.status = 404;
    }
    responder.respond(std::move(r));
  });
  const bool found = !extensions.empty() && fs::exists(fs::path(extensions));
  b.setup([seen, found](const fw::App& app) -> fw::Status {
    auto w = app.build_window(window_config(seen, "http://kvgame.localhost/index.html"));
    if (!w.ok()) return w.status();
    std::thread([app, seen, found] {
      // The second page's load ends (without the extension it fails); with the extension its
      // form is posted and answered.
      if (seen->wait_for("load Finished http://kvgame.localhost/second", 20s) && found)
        seen->wait_for("nav https://example.invalid/posted", 10s);
      std::this_thread::sleep_for(500ms);  // anything that would still come in
      app.exit(0);
    }).detach();
    return {};
  });
  return build_and_run(b, child_config("org.kolvastrend.E2eHttpAlias"));
}

int child_main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "";
  if (mode == "serve") return child_serve();
  if (mode == "store" && argc > 3) return child_storage(argv[3], false);
  if (mode == "store-kill" && argc > 3) return child_storage(argv[3], true);
  if (mode == "load") return child_storage("", false);
  if (mode == "primary") return child_primary(false);
  if (mode == "stalled-primary") return child_primary(true);
  if (mode == "secondary" || mode == "impatient-secondary") {
    // The argument list of the second start: the program path, then the rest as given.
    std::vector<std::string> args{argv[0]};
    for (int i = 3; i < argc; ++i) args.emplace_back(argv[i]);
    return child_secondary(std::move(args), mode == "secondary" ? 30s : 1s);
  }
  if (mode == "lingering-primary" && argc > 3)
    return child_lingering_primary(std::chrono::milliseconds(std::atoi(argv[3])), 3s);
  if (mode == "late-start") return child_late_start({argv[0], argc > 3 ? argv[3] : ""});
  if (mode == "vanishing-owner") return child_vanishing_owner();
  if (mode == "relayed-primary") return child_relayed_primary();
  if (mode == "relayed-secondary")
    return child_relayed_secondary({argv[0], argc > 3 ? argv[3] : ""});
  if (mode == "setup-fails") return child_setup_fails();
  if (mode == "impatient-first") return child_impatient_first("org.kolvastrend.E2eImpatient", 30s);
  if (mode == "dead-bus-first") return child_impatient_first("org.kolvastrend.E2eDeadBus", 2s);
  if (mode == "bad-first-page") return child_bad_first_page();
  if (mode == "redirect") return child_redirect();
  if (mode == "http-alias") return child_http_alias(KV_WEB_EXTENSIONS_DIR);
  if (mode == "http-alias-missing") return child_http_alias("/nonexistent/webkit-extensions");
  if (mode == "withdrawn") return child_withdrawn();
  std::cerr << "unknown child mode " << mode << "\n";
  return 2;
}

// ---------------------------------------------------------------------------------------------
// Test side

fs::path g_dir;  // the temporary home of this run
std::string g_self;

// A child process whose standard output is read line by line with time limits.
class Child {
 public:
  Child(std::vector<std::string> args, const fs::path& cwd = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      std::vector<char*> a;
      for (auto& s : args) a.push_back(s.data());
      a.push_back(nullptr);
      execv(a[0], a.data());
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Reads until a line starting with `prefix` arrived; false after `timeout` or at the end.
  bool wait_line(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (has_line(prefix)) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) return has_line(prefix);
    }
  }

  // Waits for the exit status (reading all output); -1 after `timeout` (the child is killed).
  int wait_exit(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        while (read_some(100ms)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        exited_ = true;
        return -1;
      }
      if (!read_some(std::min(left, std::chrono::milliseconds(100))))
        std::this_thread::sleep_for(20ms);
    }
  }

  bool has_line(const std::string& prefix) const {
    std::istringstream in(out_);
    for (std::string l; std::getline(in, l);) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  const std::string& output() const { return out_; }
  pid_t pid() const { return pid_; }

 private:
  // Reads what is there within `timeout`; false at the end of the output or on time-out.
  bool read_some(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  std::string out_;
};

std::vector<std::string> child_args(std::vector<std::string> rest) {
  std::vector<std::string> a{g_self, "--child"};
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

TEST(GtkBackend, ServesPagesFromOtherThreadsAndDrivesTheWindow) {
  Child c(child_args({"serve"}));
  const int code = c.wait_exit(50s);
  const std::string& out = c.output();
  EXPECT_EQ(code, 0) << out;
  // The navigation handler, the scheme handler and the page-load handler see the page form.
  EXPECT_TRUE(c.has_line("nav http://kvgame.localhost/index.html")) << out;
  EXPECT_TRUE(c.has_line("request GET http://kvgame.localhost/index.html")) << out;
  EXPECT_TRUE(c.has_line("load Started http://kvgame.localhost/index.html")) << out;
  EXPECT_TRUE(c.has_line("load Finished http://kvgame.localhost/index.html")) << out;
  EXPECT_TRUE(c.has_line("request POST http://kvgame.localhost/__echo?q=1")) << out;
  // Status, own header, method, UTF-8 body and request header made the round trip; a dropped
  // responder answered 500; the page decoded UTF-8 (ä = 228) and runs in a secure context.
  EXPECT_TRUE(
      c.has_line("nav https://example.invalid/report?s=201&h=1&t=POST%3Aping-%C3%A4%3Ayes"
                 "&d=500&c=228&secure=true&size=1280x800"))
      << out;
  EXPECT_EQ(out.find("\nload Finished \n"), std::string::npos) << out;
  for (const char* step :
       {"ok window-icon", "ok page-report", "ok background-colour", "ok eval-call",
        "ok eval-worker", "ok fullscreen-on", "ok fullscreen-off", "ok accelerator-f11-on",
        "ok accelerator-f11-off", "ok accelerator-reload", "ok late-answer",
        "ok alive-after-late-answer"}) {
    EXPECT_TRUE(c.has_line(step)) << step << "\n" << out;
  }
}

TEST(GtkBackend, AFirstPageThatFailsStillFinishesWithItsAddress) {
  Child c(child_args({"bad-first-page"}));
  EXPECT_EQ(c.wait_exit(30s), 0) << c.output();
  EXPECT_TRUE(c.has_line("load Finished nosuch://first/page")) << c.output();
}

TEST(GtkBackend, PageLoadsOfThePageReportTheirOwnAddress) {
  Child c(child_args({"redirect"}));
  EXPECT_EQ(c.wait_exit(40s), 0) << c.output();
  const std::string& out = c.output();
  ASSERT_TRUE(c.has_line("ok redirect-refused")) << out;
  const std::size_t at = out.find("origin ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string origin = out.substr(at + 7, out.find('\n', at) - at - 7);
  // Every load reports Started and Finished with the address it loads, whether it is refused at
  // its redirect or loads; the handler is asked once about each navigation.
  std::vector<std::string> loads;
  int asked_redirect = 0, asked_page = 0;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("load ", 0) == 0) loads.push_back(l);
    asked_redirect += l == "nav " + origin + "/redirect";
    asked_page += l == "nav " + origin + "/page";
  }
  const std::vector<std::string> want = {
      "load Started http://kvgame.localhost/index.html",
      "load Finished http://kvgame.localhost/index.html",
      "load Started " + origin + "/redirect",
      "load Finished " + origin + "/redirect",
      "load Started " + origin + "/page",
      "load Finished " + origin + "/page",
  };
  EXPECT_EQ(loads, want) << out;
  EXPECT_EQ(asked_redirect, 1) << out;
  EXPECT_EQ(asked_page, 1) << out;
}

TEST(GtkBackend, ACancelledNavigationOfThePageIsNeverTakenForAFrames) {
  Child c(child_args({"withdrawn"}));
  EXPECT_EQ(c.wait_exit(40s), 0) << c.output();
  const std::string& out = c.output();
  for (const char* step : {"ok page-loaded", "ok page-script-sees-no-api", "ok cancelling-listener",
                           "ok frame-loads"}) {
    EXPECT_TRUE(c.has_line(step)) << step << "\n" << out;
  }
  const std::size_t at = out.find("origin ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string origin = out.substr(at + 7, out.find('\n', at) - at - 7);
  // The cancelled navigation never asked, and the frame's is not the page's.
  EXPECT_FALSE(c.has_line("nav " + origin + "/cancelled")) << out;
}

// Lines of `out` that begin with `prefix`, in order.
std::vector<std::string> lines_with(const std::string& out, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(prefix, 0) == 0) found.push_back(l);
  }
  return found;
}

// A page that writes the scheme's page form "http://kvgame.localhost/..." absolutely reaches
// the scheme handler with it, from a frame, an image, fetch and XMLHttpRequest as from a
// navigation of the page and a posted form; a host that only begins like it does not.
TEST(GtkBackend, ThePageFormOfTheSchemeIsAnsweredByItsHandler) {
  Child c(child_args({"http-alias"}));
  EXPECT_EQ(c.wait_exit(50s), 0) << c.output();
  const std::string& out = c.output();
  EXPECT_TRUE(
      c.has_line("nav https://example.invalid/sub?img=1&foreign=0&frame=rahmen&fetch=antwort"
                 "&xhr=antwort"))
      << out;
  const std::vector<std::string> requests = {
      "request GET http://kvgame.localhost/index.html",
      "request GET http://kvgame.localhost/pic?user",
      "request GET http://kvgame.localhost/frame",
      "request GET http://kvgame.localhost/text?fetch",
      "request GET http://kvgame.localhost/text?xhr",
      // WebKit keeps the fragment of a custom scheme's page load, as for "kvgame://" itself.
      "request GET http://kvgame.localhost/second?s=1#teil",
      "request POST http://kvgame.localhost/posted?p=1 body spielstand=geheim",
  };
  auto got = lines_with(out, "request ");
  std::sort(got.begin(), got.end());
  auto want = requests;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << out;
  // The page's own navigations: the handlers see the page form, and the page stays in place.
  EXPECT_TRUE(c.has_line("nav http://kvgame.localhost/second?s=1#teil")) << out;
  EXPECT_TRUE(c.has_line("nav http://kvgame.localhost/posted?p=1")) << out;
  const std::vector<std::string> loads = {
      "load Started http://kvgame.localhost/index.html",
      "load Finished http://kvgame.localhost/index.html",
      "load Started http://kvgame.localhost/second?s=1#teil",
      "load Finished http://kvgame.localhost/second?s=1#teil",
      "load Started http://kvgame.localhost/posted?p=1",
      "load Finished http://kvgame.localhost/posted?p=1",
  };
  EXPECT_EQ(lines_with(out, "load "), loads) << out;
  EXPECT_TRUE(c.has_line("nav https://example.invalid/posted?at=kvgame%3A%2F%2Flocalhost%2Fposted"
                         "%3Fp%3D1"))
      << out;
}

// Without its web-process extension the backend says so once and shows the page all the same;
// only the page form written absolutely goes unanswered.
TEST(GtkBackend, AMissingWebExtensionLeavesThePagesWorking) {
  Child c(child_args({"http-alias-missing"}));
  EXPECT_EQ(c.wait_exit(50s), 0) << c.output();
  const std::string& out = c.output();
  EXPECT_EQ(lines_with(out, "fw::gtk: /nonexistent/webkit-extensions/libfw_http_alias.so not "
                            "found; a page's requests to http://kvgame.localhost/ go to the "
                            "network")
                .size(),
            1u)
      << out;
  EXPECT_TRUE(c.has_line("load Finished http://kvgame.localhost/index.html")) << out;
  EXPECT_TRUE(c.has_line("nav https://example.invalid/sub?img=0&foreign=0&")) << out;
  EXPECT_EQ(lines_with(out, "request "),
            std::vector<std::string>{"request GET http://kvgame.localhost/index.html"})
      << out;
}

TEST(GtkBackend, LocalStorageSurvivesTheNextStart) {
  const auto data = g_dir / "data" / "org.kolvastrend.E2eStorage" / "webview";
  struct Step {
    std::vector<std::string> args;
    int code;
    const char* line;
  } steps[] = {
      {{"store", "Spielstand-42"}, 0, "nav https://example.invalid/stored"},
      // The second start reads the same folder; Alt+F4 through the window manager then closes
      // the only window, which ends the program with 0 by itself.
      {{"load"}, 0, "nav https://example.invalid/read?v=Spielstand-42"},
      // Killed right after the write: the engine's own process still keeps the value.
      {{"store-kill", "Spielstand-43"}, 128 + SIGKILL, "nav https://example.invalid/stored"},
      {{"load"}, 0, "nav https://example.invalid/read?v=Spielstand-43"},
  };
  for (const auto& step : steps) {
    Child c(child_args(step.args));
    EXPECT_EQ(c.wait_exit(30s), step.code) << step.args[0] << "\n" << c.output();
    EXPECT_TRUE(c.has_line(step.line)) << step.line << "\n" << c.output();
  }
  EXPECT_TRUE(fs::is_directory(data / "data")) << data;
}

TEST(GtkBackend, SecondStartHandsItsArgumentsToTheFirst) {
  fs::remove(g_dir / "opened.txt");
  Child primary(child_args({"primary"}));
  ASSERT_TRUE(primary.wait_line("ready", 30s)) << primary.output();
  EXPECT_TRUE(primary.has_line("ok register")) << primary.output();
  EXPECT_TRUE(primary.has_line("ok open")) << primary.output();

  const fs::path elsewhere = g_dir / "elsewhere dir";
  fs::create_directories(elsewhere);
  const auto started = std::chrono::steady_clock::now();
  Child second(child_args({"secondary", "kolvastrend://open?x=1", "--opt", "a b"}), elsewhere);
  EXPECT_EQ(second.wait_exit(15s), 0) << second.output();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(second.has_line("handed_over 1")) << second.output();
  EXPECT_FALSE(second.has_line("secondary ran its setup")) << second.output();
  EXPECT_LT(took, 10s);
  std::cout << "second start handed over and ended after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

  EXPECT_EQ(primary.wait_exit(15s), 0) << primary.output();
  EXPECT_TRUE(primary.has_line("second [" + g_self + "][kolvastrend://open?x=1][--opt][a b] cwd " +
                               elsewhere.string()))
      << primary.output();
  EXPECT_TRUE(primary.has_line("ok window-back")) << primary.output();

  // The desktop entry written for "kvprobe" is the system's default for the scheme, and the
  // opener's launch through it ran this program with the URL as its one argument.
  const auto entry = g_dir / "data" / "applications" / "org.kolvastrend.E2ePrimary.desktop";
  EXPECT_TRUE(fs::exists(entry));
  GAppInfo* handler = g_app_info_get_default_for_uri_scheme("kvprobe");
  ASSERT_NE(handler, nullptr);
  EXPECT_STREQ(g_app_info_get_id(handler), "org.kolvastrend.E2ePrimary.desktop");
  g_object_unref(handler);
  std::string opened;
  for (int i = 0; i < 100 && opened.empty(); ++i) {
    std::ifstream in(g_dir / "opened.txt");
    std::getline(in, opened);
    if (opened.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(opened, "kvprobe://hello/world?x=1&y=a%20b");
}

TEST(GtkBackend, SecondStartGivesUpOnAFirstInstanceThatDoesNotAnswer) {
  Child primary(child_args({"stalled-primary"}));
  ASSERT_TRUE(primary.wait_line("stalling", 30s)) << primary.output();
  const auto err = g_dir / "impatient.err";
  const auto started = std::chrono::steady_clock::now();
  const std::string cmd = "'" + g_self + "' --child impatient-secondary kolvastrend://x 2>'" +
                          err.string() + "' >/dev/null";
  const int status = std::system(cmd.c_str());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_LT(took, 10s);
  std::ifstream in(err);
  std::stringstream text;
  text << in.rdbuf();
  // The running instance's registration thread answers at once, but its event loop, where the
  // argument list is taken, does not run before the setup hook has returned.
  EXPECT_NE(text.str().find("the running instance of org.kolvastrend.E2ePrimary did not take "
                            "over this start\n"),
            std::string::npos)
      << text.str();
}

// A running instance that is ending no longer takes later starts. Such a start must not end
// as if handed over: it waits until that instance has left the bus, then is the first instance
// itself, with its own deep link.
TEST(GtkBackend, ALaterStartThatAnEndingInstanceDoesNotTakeBecomesTheFirstInstance) {
  struct Case {
    const char* name;
    const char* hold_ms;  // how long the ending instance's handler holds its main thread
    const char* launch;   // the later start is launched once the ending instance wrote this
  } cases[] = {
      // The event loop has ended; the process exits 3 s later.
      {"after the event loop", "0", "loop ended"},
      // The exit is asked for; the start's argument list comes in before the loop has ended,
      // while the handler still holds the main thread.
      {"while the event loop ends", "2000", "exiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child primary(child_args({"lingering-primary", c.hold_ms}));
    ASSERT_TRUE(primary.wait_line("ready", 30s)) << primary.output();
    Child ending(child_args({"late-start", "kolvastrend://ends-it"}));
    ASSERT_TRUE(primary.wait_line(c.launch, 15s)) << primary.output();

    Child late(child_args({"late-start", "kolvastrend://late?x=1"}));
    ASSERT_TRUE(late.wait_line("first instance with", 20s)) << late.output();
    // Never two first instances: the ending one had left when this one ran its setup.
    EXPECT_NE(primary.wait_exit(0ms), -1) << "the ending instance still ran";
    EXPECT_EQ(late.wait_exit(15s), 0) << late.output();
    EXPECT_TRUE(late.has_line("handed_over 0")) << late.output();
    EXPECT_TRUE(late.has_line("first instance with [kolvastrend://late?x=1]")) << late.output();

    EXPECT_EQ(ending.wait_exit(15s), 0) << ending.output();
    EXPECT_TRUE(ending.has_line("handed_over 1")) << ending.output();
    EXPECT_TRUE(primary.has_line("second [" + g_self + "][kolvastrend://ends-it]"))
        << primary.output();
    EXPECT_EQ(primary.output().find("kolvastrend://late"), std::string::npos) << primary.output();
  }
}

// The running instance ends while a later start registers (after the bus told that start the
// name is taken, before the instance answered it): the start registers again and is the first
// instance, with its deep link.
TEST(GtkBackend, ALaterStartWhoseRunningInstanceLeavesWhileItRegistersBecomesTheFirstInstance) {
  Child owner(child_args({"vanishing-owner"}));
  ASSERT_TRUE(owner.wait_line("owning", 15s)) << owner.output();
  Child late(child_args({"late-start", "kolvastrend://late?x=2"}));
  EXPECT_EQ(late.wait_exit(20s), 0) << late.output();
  EXPECT_TRUE(late.has_line("handed_over 0")) << late.output();
  EXPECT_TRUE(late.has_line("first instance with [kolvastrend://late?x=2]")) << late.output();
  EXPECT_EQ(owner.wait_exit(5s), 0) << owner.output();
  EXPECT_TRUE(owner.has_line("asked, leaving")) << owner.output();
}

// A socket listening at `path`, or -1.
int listen_unix(const fs::path& path) {
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un here{};
  here.sun_family = AF_UNIX;
  std::snprintf(here.sun_path, sizeof here.sun_path, "%s", path.c_str());
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 ||
      listen(listener, 16) != 0) {
    if (listener >= 0) close(listener);
    return -1;
  }
  return listener;
}

// Moves what `from` has to `to`, with the file descriptors sent along (GLib passes the standard
// streams of a later start with its hand-over). False at the end or on an error.
bool relay_some(int from, int to) {
  char buf[65536];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 64)];
  iovec data{buf, sizeof buf};
  msghdr in{};
  in.msg_iov = &data;
  in.msg_iovlen = 1;
  in.msg_control = control;
  in.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(from, &in, MSG_CMSG_CLOEXEC);
  if (n <= 0) return false;
  std::vector<int> passed;
  for (cmsghdr* c = CMSG_FIRSTHDR(&in); c; c = CMSG_NXTHDR(&in, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t k = 0; k < count; ++k) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
      passed.push_back(fd);
    }
  }
  data.iov_len = static_cast<size_t>(n);
  msghdr out{};
  out.msg_iov = &data;
  out.msg_iovlen = 1;
  if (!passed.empty()) {
    out.msg_control = control;
    out.msg_controllen = in.msg_controllen;
  }
  const bool sent = sendmsg(to, &out, MSG_NOSIGNAL) == n;
  for (int fd : passed) close(fd);
  return sent;
}

// A session bus that answers late: every connection to `path` is held for `delay`, then
// relayed to the real session bus ("unix:path=" or "unix:abstract=" address). Lives as long as
// the process. False when the real bus cannot be reached that way or `path` cannot be listened on.
bool start_slow_bus(const fs::path& path, std::chrono::milliseconds delay) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string real = address ? address : "";
  sockaddr_un there{};
  there.sun_family = AF_UNIX;
  socklen_t there_size = 0;
  for (const std::string key : {"unix:path=", "unix:abstract="}) {
    if (real.rfind(key, 0) != 0) continue;
    const std::string name = real.substr(key.size(), real.find(',') - key.size());
    const bool abstract = key == "unix:abstract=";
    if (name.size() + 1 >= sizeof there.sun_path) return false;
    // An abstract name starts with a NUL byte and is as long as the address says.
    std::memcpy(there.sun_path + abstract, name.data(), name.size());
    there_size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstract + name.size() +
                                        !abstract);
  }
  if (there_size == 0) return false;
  const int listener = listen_unix(path);
  if (listener < 0) return false;
  std::thread([=] {
    for (;;) {
      const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::thread([=] {
        std::this_thread::sleep_for(delay);
        const int bus = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(bus, reinterpret_cast<const sockaddr*>(&there), there_size) == 0) {
          pollfd fds[2] = {{client, POLLIN, 0}, {bus, POLLIN, 0}};
          for (bool open = true; open && poll(fds, 2, -1) > 0;) {
            for (int i = 0; i < 2 && open; ++i) {
              if (fds[i].revents) open = relay_some(fds[i].fd, fds[1 - i].fd);
            }
          }
        }
        close(bus);
        close(client);
      }).detach();
    }
  }).detach();
  return true;
}

TEST(GtkBackend, AFirstStartGoesOnWhenTheSessionBusAnswersLate) {
  const fs::path bus = g_dir / "slow-bus";
  if (!start_slow_bus(bus, 3s))
    GTEST_SKIP() << "no relay to the session bus at " << std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const auto out = g_dir / "impatient-first.out";
  const auto err = g_dir / "impatient-first.err";
  const std::string cmd = "timeout 60 env DBUS_SESSION_BUS_ADDRESS=unix:path='" + bus.string() +
                          "' '" + g_self + "' --child impatient-first >'" + out.string() + "' 2>'" +
                          err.string() + "'";
  const int status = std::system(cmd.c_str());
  std::stringstream text, lines;
  text << std::ifstream(err).rdbuf();
  lines << std::ifstream(out).rdbuf();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text.str();
  EXPECT_NE(lines.str().find("handed_over 0\n"), std::string::npos) << lines.str();
  EXPECT_NE(lines.str().find("load Finished http://kvgame.localhost/index.html\n"),
            std::string::npos)
      << lines.str();
  EXPECT_NE(text.str().find("could not check for another instance of org.kolvastrend.E2eImpatient"
                            ": no answer from the D-Bus session bus within 1000 ms; going on as "
                            "the first instance\n"),
            std::string::npos)
      << text.str();
}

// A session bus that is slow to accept each new connection, but within the hand-over limit
// (4 s): the registration and the hand-over share one connection, so neither a first start nor
// a later start runs out of time.
TEST(GtkBackend, ASlowSessionBusWithinTheLimitFailsNeitherAFirstNorALaterStart) {
  const fs::path bus = g_dir / "relay-bus";
  if (!start_slow_bus(bus, 2500ms))
    GTEST_SKIP() << "no relay to the session bus at " << std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string address = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus.string();
  const auto err = g_dir / "relayed-primary.err";
  Child primary({"/bin/sh", "-c",
                 "exec env '" + address + "' '" + g_self + "' --child relayed-primary 2>'" +
                     err.string() + "'"});
  ASSERT_TRUE(primary.wait_line("ready", 30s)) << primary.output();
  EXPECT_TRUE(primary.has_line("handed_over 0")) << primary.output();

  const auto started = std::chrono::steady_clock::now();
  Child second({"/usr/bin/env", address, g_self, "--child", "relayed-secondary",
                "kolvastrend://relayed"});
  EXPECT_EQ(second.wait_exit(30s), 0) << second.output();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(second.has_line("handed_over 1")) << second.output();
  EXPECT_FALSE(second.has_line("secondary ran its setup")) << second.output();
  std::cout << "a later start through the slow bus handed over after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

  EXPECT_EQ(primary.wait_exit(15s), 0) << primary.output();
  EXPECT_TRUE(primary.has_line("second [" + g_self + "][kolvastrend://relayed]"))
      << primary.output();
  std::stringstream text;
  text << std::ifstream(err).rdbuf();
  EXPECT_EQ(text.str().find("could not check for another instance"), std::string::npos)
      << text.str();
}

// A session bus that never answers: every connection to `path` is accepted and held open, and
// nothing is ever read or written. Lives as long as the process; counts the connections.
bool start_dead_bus(const fs::path& path, std::shared_ptr<std::atomic<int>> accepted) {
  const int listener = listen_unix(path);
  if (listener < 0) return false;
  std::thread([listener, accepted] {
    while (accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) >= 0) ++*accepted;
  }).detach();
  return true;
}

// GTK and WebKit wait without limit for the bus that the single-instance check gave up on, so
// the start must end by itself instead of hanging without a window.
TEST(GtkBackend, AFirstStartEndsWhenTheSessionBusNeverAnswers) {
  const fs::path bus = g_dir / "dead-bus";
  auto accepted = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(start_dead_bus(bus, accepted)) << bus;
  const auto out = g_dir / "dead-bus-first.out";
  const auto err = g_dir / "dead-bus-first.err";
  const std::string cmd = "timeout 30 env DBUS_SESSION_BUS_ADDRESS=unix:path='" + bus.string() +
                          "' '" + g_self + "' --child dead-bus-first >'" + out.string() + "' 2>'" +
                          err.string() + "'";
  const auto started = std::chrono::steady_clock::now();
  const int status = std::system(cmd.c_str());
  const auto took = std::chrono::steady_clock::now() - started;
  std::stringstream text, lines;
  text << std::ifstream(err).rdbuf();
  lines << std::ifstream(out).rdbuf();
  // 124: the outer timeout had to end it.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << text.str();
  EXPECT_LT(took, 20s);
  EXPECT_GE(accepted->load(), 1);
  EXPECT_NE(text.str().find("could not check for another instance of org.kolvastrend.E2eDeadBus: "
                            "no answer from the D-Bus session bus within 1000 ms; going on as the "
                            "first instance\n"),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("could not start org.kolvastrend.E2eDeadBus: no answer from the D-Bus "
                            "session bus within 3000 ms"),
            std::string::npos)
      << text.str();
  EXPECT_EQ(lines.str().find("load Finished"), std::string::npos) << lines.str();
}

TEST(GtkBackend, SetupErrorEndsTheRunWithTheFrameworkMessage) {
  // Standard error goes to a file here, so that the exact line can be checked.
  const auto err = g_dir / "setup-fails.err";
  const std::string cmd = "'" + g_self + "' --child setup-fails 2>'" + err.string() + "'";
  const int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  std::ifstream in(err);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Failed to setup app: error encountered during setup hook: kaputt\n"),
            std::string::npos)
      << text.str();
}

TEST(GtkBackend, NoDisplayIsABuildErrorWithAReadableText) {
  const auto out = g_dir / "no-display.out";
  const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY '" + g_self +
                          "' --child setup-fails >'" + out.string() + "' 2>/dev/null";
  const int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("fail build: GTK could not open a display"), std::string::npos)
      << text.str();
}

// Starts openbox, which handles full screen, focus and Alt+F4 like a desktop would, and waits
// until it runs.
pid_t start_window_manager() {
  const auto marker = g_dir / "wm-started";
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string startup = "touch '" + marker.string() + "'";
    execlp("openbox", "openbox", "--sm-disable", "--startup", startup.c_str(), nullptr);
    _exit(127);
  }
  for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(50ms);
  return fs::exists(marker) ? pid : -pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") return child_main(argc, argv);
  if (argc == 2 && std::string(argv[1]).rfind("kvprobe:", 0) == 0) {
    // Started by the opener through the registered desktop entry.
    const char* dir = std::getenv("KV_E2E_DIR");
    if (!dir) return 2;
    std::ofstream(fs::path(dir) / "opened.txt") << argv[1] << "\n";
    return 0;
  }

  std::error_code ec;
  g_self = fs::read_symlink("/proc/self/exe", ec).string();
  char tmpl[] = "/tmp/gtk_backend_e2e.XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  g_dir = tmpl;
  // Every child and everything they start see a home of their own.
  setenv("HOME", g_dir.c_str(), 1);
  setenv("XDG_DATA_HOME", (g_dir / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_dir / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (g_dir / "cache").c_str(), 1);
  setenv("KV_E2E_DIR", g_dir.c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus: faster starts, nothing to test there

  testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::cerr << "needs an X display and a D-Bus session: run under "
                 "xvfb-run -a dbus-run-session -- "
              << argv[0] << "\n";
    return 2;
  }
  const pid_t wm = start_window_manager();
  // A GLib or GTK critical in a child is a failure, not a line in the log.
  setenv("G_DEBUG", "fatal-criticals", 1);
  int result = 2;
  if (wm > 0) {
    result = RUN_ALL_TESTS();
    kill(wm, SIGTERM);
    waitpid(wm, nullptr, 0);
  } else {
    std::cerr << "the window manager (openbox) did not start\n";
    kill(-wm, SIGKILL);
    waitpid(-wm, nullptr, 0);
  }
  fs::remove_all(g_dir, ec);
  return result;
}
