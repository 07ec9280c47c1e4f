// The framework contract (framework.h) exercised through the headless backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "../core/core.h"
#include "framework/headless.h"

namespace fw {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

Config deep_link_config() {
  Config c;
  c.identifier = "com.example.kolvastrend";
  c.plugins["deep-link"] = R"({"desktop":{"schemes":["kolvastrend"]}})";
  return c;
}

struct Fixture {
  std::shared_ptr<HeadlessDriver> driver = std::make_shared<HeadlessDriver>();
  Builder builder{make_headless_backend(driver)};

  Application build(std::vector<std::string> argv = {"prog"}, Config c = deep_link_config()) {
    auto app = builder.build(std::move(c), std::move(argv));
    if (!app.ok()) ADD_FAILURE() << app.message();
    return std::move(app).value();
  }
};

// ----- Managed state

struct Counter {
  int n = 0;
};
struct Name {
  std::string s;
};
struct Unregistered {};

TEST(ManagedState, LooksUpEachTypeItsOwnRecord) {
  Fixture f;
  auto counter = std::make_shared<Counter>();
  f.builder.manage(counter).manage(std::make_shared<Name>(Name{"x"}));
  App app = f.build().handle();
  EXPECT_EQ(app.state<Counter>(), counter);
  EXPECT_EQ(app.state<Name>()->s, "x");
  EXPECT_EQ(app.try_state<Unregistered>(), nullptr);
  EXPECT_DEATH(app.state<Unregistered>(), "no managed state of type");
}

TEST(ManagedState, RegisteringATypeTwiceIsAWiringMistake) {
  Fixture f;
  f.builder.manage(std::make_shared<Counter>());
  EXPECT_DEATH(f.builder.manage(std::make_shared<Counter>()), "registered twice");
}

// ----- Facilities, single instance and the start URL

TEST(SingleInstance, ASecondStartHandsOverAndRunsNothing) {
  Fixture f;
  f.driver->set_running_instance(true);
  bool setup_ran = false;
  f.builder.single_instance([](const App&, std::vector<std::string>, std::string) {})
      .deep_link()
      .opener()
      .setup([&](const App&) {
        setup_ran = true;
        return Status();
      });
  Application app = f.build({"prog", "kolvastrend://a"});
  EXPECT_TRUE(app.handed_over());
  EXPECT_EQ(app.run([](const App&, RunEvent) {}), 0);
  EXPECT_FALSE(setup_ran);
  auto handed = f.driver->handed_over();
  ASSERT_TRUE(handed);
  EXPECT_THAT(handed->first, ElementsAre("prog", "kolvastrend://a"));
  EXPECT_EQ(handed->second, std::filesystem::current_path().string());
  EXPECT_THAT(f.driver->calls(), ElementsAre("init", "hand_over"));
  // The deep-link facility, added after it, never examined the arguments.
  EXPECT_EQ(app.handle().deep_link_current().value(), std::nullopt);
}

TEST(SingleInstance, FacilitiesStartInTheOrderAdded) {
  Fixture f;
  f.driver->set_running_instance(true);
  f.builder.deep_link().single_instance([](const App&, std::vector<std::string>, std::string) {});
  Application app = f.build({"prog", "kolvastrend://a"});
  EXPECT_TRUE(app.handed_over());
  EXPECT_EQ(app.handle().deep_link_current().value(),
            std::vector<std::string>{"kolvastrend://a"});
}

TEST(SingleInstance, TheFirstInstanceReceivesLaterStarts) {
  Fixture f;
  std::vector<std::pair<std::vector<std::string>, std::string>> starts;
  f.builder.single_instance([&](const App&, std::vector<std::string> argv, std::string cwd) {
    starts.emplace_back(std::move(argv), std::move(cwd));
  });
  Application app = f.build();
  EXPECT_FALSE(app.handed_over());
  EXPECT_FALSE(f.driver->handed_over());
  EXPECT_EQ(app.run([](const App&, RunEvent) {}), 0);
  EXPECT_TRUE(f.driver->second_start({"prog", "x"}, "/somewhere"));
  // The display and the web engine open only once this process is known to stay.
  EXPECT_THAT(f.driver->calls(), ElementsAre("init", "hand_over", "open", "run"));
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_THAT(starts[0].first, ElementsAre("prog", "x"));
  EXPECT_EQ(starts[0].second, "/somewhere");
}

TEST(SingleInstance, WithoutTheFacilityNoLaterStartArrives) {
  Fixture f;
  Application app = f.build();
  EXPECT_FALSE(f.driver->second_start({"prog"}, "/"));
  EXPECT_THAT(f.driver->calls(), ElementsAre("init", "open"));
}

TEST(Build, FailsWithTheBackendsError) {
  Fixture f;
  f.driver->fail_next("init", "no display");
  auto app = f.builder.build(deep_link_config(), {"prog"});
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.message(), "no display");

  Fixture g;
  g.driver->set_running_instance(true);
  g.driver->fail_next("hand_over", "bus unreachable");
  g.builder.single_instance([](const App&, std::vector<std::string>, std::string) {});
  auto second = g.builder.build(deep_link_config(), {"prog"});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.message(), "bus unreachable");

  // The display is opened after the single-instance facility; its error is a build error too.
  Fixture h;
  h.driver->fail_next("open", "no display");
  h.builder.single_instance([](const App&, std::vector<std::string>, std::string) {});
  auto first = h.builder.build(deep_link_config(), {"prog"});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.message(), "no display");
  EXPECT_THAT(h.driver->calls(), ElementsAre("init", "hand_over", "open"));
}

TEST(DeepLink, RecordsTheStartUrlSerialized) {
  Fixture f;
  f.builder.deep_link();
  App app = f.build({"/usr/bin/prog", "KOLVASTREND://Level/7?x#y"}).handle();
  EXPECT_EQ(app.deep_link_current().value(),
            std::vector<std::string>{"kolvastrend://Level/7?x#y"});
}

TEST(DeepLink, ExaminesArgumentListsByTheTwoEntryRule) {
  Fixture f;
  f.builder.deep_link();
  App app = f.build().handle();
  EXPECT_EQ(app.deep_link_current().value(), std::nullopt);
  std::vector<std::string> payloads;
  app.listen("deep-link://new-url", [&](const std::string& p) { payloads.push_back(p); });

  struct Case {
    std::vector<std::string> argv;
    const char* href;  // nullptr: no deep link
    const char* payload;
  };
  const Case cases[] = {
      {{"prog", "kolvastrend://a/b"}, "kolvastrend://a/b", R"(["kolvastrend://a/b"])"},
      {{"prog", "KOLVASTREND://x"}, "kolvastrend://x", R"(["kolvastrend://x"])"},
      {{"prog", "kolvastrend:\"x"}, "kolvastrend:\"x", R"(["kolvastrend:\"x"])"},
      {{"prog", "https://x"}, nullptr, nullptr},
      {{"prog", "kolvastrend://a", "b"}, nullptr, nullptr},
      {{"prog"}, nullptr, nullptr},
      {{"prog", "no url"}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    payloads.clear();
    auto before = app.deep_link_current().value();
    app.handle_cli_arguments(c.argv);
    if (c.href) {
      EXPECT_THAT(payloads, ElementsAre(c.payload));
      EXPECT_EQ(app.deep_link_current().value(), std::vector<std::string>{c.href});
    } else {
      EXPECT_TRUE(payloads.empty());
      EXPECT_EQ(app.deep_link_current().value(), before);
    }
  }
}

TEST(Facilities, ThoseNotAddedAnswerWithAnError) {
  Fixture f;
  App app = f.build({"prog", "kolvastrend://a"}).handle();
  auto current = app.deep_link_current();
  ASSERT_FALSE(current.ok());
  EXPECT_EQ(current.message(), "the deep-link facility was not added");
  EXPECT_EQ(app.register_deep_link_scheme("kolvastrend").message(),
            "the deep-link facility was not added");
  EXPECT_EQ(app.open_url("https://example.com/").message(), "the opener facility was not added");
  int events = 0;
  app.listen("deep-link://new-url", [&](const std::string&) { ++events; });
  app.handle_cli_arguments({"prog", "kolvastrend://a"});
  EXPECT_EQ(events, 0);
  EXPECT_TRUE(f.driver->opened_urls().empty());
  EXPECT_TRUE(f.driver->registered_schemes().empty());
}

TEST(Facilities, OpenerAndSchemeRegistrationReachTheBackend) {
  Fixture f;
  f.builder.deep_link().opener();
  App app = f.build().handle();
  EXPECT_TRUE(app.open_url("https://example.com/a?b#c").ok());
  f.driver->fail_next("open_url", "no handler for https");
  EXPECT_EQ(app.open_url("https://example.com/x").message(), "no handler for https");
  EXPECT_TRUE(app.register_deep_link_scheme("kolvastrend").ok());
  f.driver->fail_next("register_url_scheme", "read-only folder");
  EXPECT_EQ(app.register_deep_link_scheme("other").message(), "read-only folder");
  EXPECT_THAT(f.driver->opened_urls(), ElementsAre("https://example.com/a?b#c"));
  EXPECT_THAT(f.driver->registered_schemes(), ElementsAre("kolvastrend"));
}

TEST(Facilities, TheOpenerPutsItsClickScriptIntoEveryWindow) {
  for (bool with_opener : {true, false}) {
    Fixture f;
    f.builder.deep_link();
    if (with_opener) f.builder.opener();
    f.builder.register_async_scheme("game", [](const App&, SchemeRequest, Responder) {});
    App app = f.build().handle();
    WindowConfig w;
    w.label = "a";
    w.page_scripts = {"window.own = 1;"};
    ASSERT_TRUE(app.build_window(w).ok());
    auto built = f.driver->window_config("a");
    ASSERT_TRUE(built.has_value());
    if (with_opener) {
      ASSERT_EQ(built->page_scripts.size(), 2u);
      EXPECT_EQ(built->page_scripts[0], opener_click_script({"game"}));
      EXPECT_NE(built->page_scripts[0].find(R"(["http:","https:","mailto:","tel:","game:"])"),
                std::string::npos);
      EXPECT_EQ(built->page_scripts[1], "window.own = 1;");
    } else {
      EXPECT_THAT(built->page_scripts, ElementsAre("window.own = 1;"));
    }
  }
}

// ----- Events

TEST(Events, ListenersRunInOrderAndMayEmitOrListen) {
  Fixture f;
  App app = f.build().handle();
  std::vector<std::string> seen;
  app.listen("a", [&](const std::string& p) {
    seen.push_back("a1:" + p);
    app.emit("b", p + "!");  // re-entrant emit
    app.listen("a", [&](const std::string& q) { seen.push_back("late:" + q); });
  });
  app.listen("b", [&](const std::string& p) { seen.push_back("b:" + p); });
  app.listen("a", [&](const std::string& p) { seen.push_back("a2:" + p); });
  app.emit("a", "x");
  EXPECT_THAT(seen, ElementsAre("a1:x", "b:x!", "a2:x"));
  seen.clear();
  app.emit("c", "nobody");
  EXPECT_TRUE(seen.empty());
  app.emit("a", "y");  // the listener added during the first emit now runs too
  EXPECT_EQ(seen.back(), "late:y");
}

TEST(Events, EmitFromManyThreads) {
  Fixture f;
  App app = f.build().handle();
  std::atomic<int> n{0};
  app.listen("tick", [&](const std::string&) { ++n; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([app] {
      for (int i = 0; i < 100; ++i) app.emit("tick", "");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(n.load(), 400);
}

// ----- Setup hook and run

TEST(Run, SetupRunsOnceAndReadyFollows) {
  Fixture f;
  int setups = 0;
  std::vector<RunEvent> events;
  f.builder.setup([&](const App&) {
    ++setups;
    return Status();
  });
  Application app = f.build();
  EXPECT_EQ(setups, 0);  // not before run
  EXPECT_EQ(app.run([&](const App&, RunEvent e) { events.push_back(e); }), 0);
  EXPECT_EQ(setups, 1);
  EXPECT_THAT(events, ElementsAre(RunEvent::Ready));
  EXPECT_DEATH(app.run([](const App&, RunEvent) {}), "run called twice");
}

TEST(Run, SetupFailurePrintsTheMessageAndReturnsOne) {
  Fixture f;
  bool after = false;
  f.builder.setup([&](const App& app) {
    Status s = app.set_menu(Menu{});
    if (!s.ok()) return s;
    after = true;
    return Status();
  });
  f.driver->fail_next("set_menu", "menu bar refused");
  Application app = f.build();
  ::testing::internal::CaptureStderr();
  int code = app.run([](const App&, RunEvent) {});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(after);
  EXPECT_EQ(err, "Failed to setup app: error encountered during setup hook: menu bar refused\n");
}

TEST(Run, ExitDuringSetupGivesTheCode) {
  Fixture f;
  f.builder.setup([](const App& app) {
    app.exit(7);
    return Status();
  });
  EXPECT_EQ(f.build().run([](const App&, RunEvent) {}), 7);
  EXPECT_EQ(f.driver->exit_code(), 7);
}

TEST(Run, WindowsOfTheRecordOpenBeforeTheSetupHook) {
  Fixture f;
  Config c = deep_link_config();
  WindowConfig w;
  w.label = "w";
  w.url = "http://kvgame.localhost/";
  c.windows.push_back(w);
  bool found = false;
  f.builder.setup([&](const App& app) {
    found = app.get_window("w").has_value();
    return Status();
  });
  EXPECT_EQ(f.build({"prog"}, c).run([](const App&, RunEvent) {}), 0);
  EXPECT_TRUE(found);
}

// ----- Scheme handler and responder

TEST(Scheme, TheHandlerGetsTheRequestAndAnswersFromAnyThread) {
  Fixture f;
  std::vector<std::thread> workers;
  f.builder.register_async_scheme("kvgame", [&](const App&, SchemeRequest req, Responder r) {
    workers.emplace_back([req = std::move(req), r = std::move(r)]() mutable {
      SchemeResponse resp;
      resp.status = 201;
      resp.headers = {{"content-type", "text/plain"}, {"x-method", req.method}};
      std::string hdrs;
      for (const auto& [k, v] : req.headers) hdrs += k + "=" + v + ";";
      resp.body = req.uri + "|" + hdrs + "|" + req.body;
      r.respond(std::move(resp));
    });
  });
  App app = f.build().handle();
  auto resp = f.driver->request("kvgame", "POST", "http://kvgame.localhost/a?b",
                                {{"Range", "bytes=0-1"}, {"X-A", "1"}}, std::string("b\0dy", 4));
  for (auto& w : workers) w.join();
  ASSERT_TRUE(resp.ok()) << resp.message();
  EXPECT_EQ(resp.value().status, 201);
  EXPECT_THAT(resp.value().headers,
              ElementsAre(std::pair<std::string, std::string>{"content-type", "text/plain"},
                          std::pair<std::string, std::string>{"x-method", "POST"}));
  EXPECT_EQ(resp.value().body,
            "http://kvgame.localhost/a?b|Range=bytes=0-1;X-A=1;|" + std::string("b\0dy", 4));
}

TEST(Scheme, ADroppedResponderAnswers500AndASecondAnswerIsAPanic) {
  Fixture f;
  f.builder.register_async_scheme("drop", [](const App&, SchemeRequest, Responder) {});
  f.builder.register_async_scheme("twice", [](const App&, SchemeRequest, Responder r) {
    r.respond(SchemeResponse{});
    r.respond(SchemeResponse{});
  });
  Application app = f.build();
  auto resp = f.driver->request("drop", "GET", "drop://x");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp.value().status, 500);
  EXPECT_TRUE(resp.value().body.empty());
  EXPECT_DEATH((void)f.driver->request("twice", "GET", "twice://x"), "called twice");
}

TEST(Scheme, UnknownSchemesAndMissingAnswersAreErrorsNotHangs) {
  Fixture f;
  std::vector<Responder> held;
  f.builder.register_async_scheme("slow", [&](const App&, SchemeRequest, Responder r) {
    held.push_back(std::move(r));
  });
  Application app = f.build();
  auto unknown = f.driver->request("nope", "GET", "nope://x");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.message().find("nope"), std::string::npos);
  auto slow = f.driver->request("slow", "GET", "slow://x", {}, {}, 50ms);
  ASSERT_FALSE(slow.ok());
  EXPECT_NE(slow.message().find("within 50 ms"), std::string::npos);
  held.clear();  // the late answer (500) goes nowhere and harms nothing
}

TEST(Scheme, ConcurrentRequestsEachGetTheirOwnAnswer) {
  Fixture f;
  std::mutex mu;
  std::vector<std::thread> workers;
  f.builder.register_async_scheme("kvgame", [&](const App&, SchemeRequest req, Responder r) {
    std::lock_guard lock(mu);
    workers.emplace_back([req = std::move(req), r = std::move(r)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(req.uri.size() % 5));
      r.respond(SchemeResponse{200, {}, req.uri});
    });
  });
  Application app = f.build();
  std::vector<std::future<Result<SchemeResponse>>> futures;
  std::vector<std::thread> clients;
  std::mutex fmu;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto fut = f.driver->request_async("kvgame", "GET",
                                           "kvgame://" + std::to_string(t) + "/" + std::to_string(i));
        std::lock_guard lock(fmu);
        futures.push_back(std::move(fut));
      }
    });
  for (auto& c : clients) c.join();
  std::set<std::string> bodies;
  for (auto& fut : futures) {
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    auto r = fut.get();
    ASSERT_TRUE(r.ok());
    bodies.insert(r.value().body);
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(bodies.size(), 100u);
}

// ----- Windows

WindowConfig window(std::string label) {
  WindowConfig w;
  w.label = std::move(label);
  w.url = "http://kvgame.localhost/index.html";
  return w;
}

TEST(Windows, BuiltWindowsAreFoundByLabelFromAnyThread) {
  Fixture f;
  App app = f.build().handle();
  EXPECT_FALSE(app.get_window("main"));
  WindowConfig c = window("main");
  c.title = "Kolvastrend";
  c.inner_size = {1280, 800};
  c.background_color = Color{11, 16, 32, 255};
  auto built = app.build_window(c);
  ASSERT_TRUE(built.ok()) << built.message();
  EXPECT_EQ(built.value().label(), "main");
  std::optional<Window> found;
  std::thread([&] { found = app.get_window("main"); }).join();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->label(), "main");
  auto rec = f.driver->window_config("main");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->title, "Kolvastrend");
  EXPECT_EQ(rec->inner_size.width, 1280);
  EXPECT_EQ(rec->background_color->b, 32);

  auto again = app.build_window(window("main"));
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.message().find("main"), std::string::npos);

  f.driver->fail_next("create_window", "no web process");
  auto failed = app.build_window(window("other"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "no web process");
  EXPECT_FALSE(app.get_window("other"));
}

TEST(Windows, OperationsAreRecordedAndFailWhenClosed) {
  Fixture f;
  App app = f.build().handle();
  Window w = app.build_window(window("main")).value();
  EXPECT_TRUE(w.unminimize().ok());
  EXPECT_TRUE(w.show().ok());
  f.driver->fail_next("set_focus", "focus stolen");
  EXPECT_EQ(w.set_focus().message(), "focus stolen");
  EXPECT_TRUE(w.set_focus().ok());
  EXPECT_FALSE(w.is_fullscreen().value());
  EXPECT_TRUE(w.set_fullscreen(true).ok());
  EXPECT_TRUE(w.is_fullscreen().value());
  f.driver->fail_next("is_fullscreen", "unknown");
  EXPECT_FALSE(w.is_fullscreen().ok());
  EXPECT_TRUE(w.eval("a()").ok());
  f.driver->fail_next("eval", "web process gone");
  EXPECT_FALSE(w.eval("b()").ok());
  EXPECT_THAT(f.driver->window_ops("main"),
              ElementsAre("unminimize", "show", "set_focus", "set_fullscreen:true"));
  EXPECT_THAT(f.driver->evals("main"), ElementsAre("a()"));
  EXPECT_TRUE(f.driver->fullscreen("main"));

  EXPECT_TRUE(f.driver->close_window("main"));
  EXPECT_FALSE(app.get_window("main"));
  EXPECT_FALSE(w.show().ok());
  EXPECT_FALSE(w.eval("c()").ok());
  EXPECT_FALSE(f.driver->close_window("main"));
  // A new window of the same label is another window: the old handle stays closed.
  Window w2 = app.build_window(window("main")).value();
  EXPECT_TRUE(w2.show().ok());
  EXPECT_FALSE(w.show().ok());
}

TEST(Windows, ScriptsFromOtherThreadsCanBeAwaited) {
  Fixture f;
  App app = f.build().handle();
  ASSERT_TRUE(app.build_window(window("main")).ok());
  std::thread t([app] {
    std::this_thread::sleep_for(20ms);
    (void)app.get_window("main")->eval("window.kvOpen&&window.kvOpen(\"x\")");
  });
  EXPECT_TRUE(f.driver->wait_for_eval(
      "main", [](const std::vector<std::string>& e) { return e.size() == 1; }, 5s));
  t.join();
  EXPECT_FALSE(f.driver->wait_for_eval(
      "main", [](const std::vector<std::string>& e) { return e.size() == 2; }, 30ms));
}

TEST(Windows, NavigationAndPageLoadsReachTheHandlers) {
  Fixture f;
  App app = f.build().handle();
  std::vector<std::string> loads;
  WindowConfig c = window("main");
  c.on_navigation = [](const std::string& url) { return url.starts_with("http://kvgame."); };
  c.on_page_load = [&](PageLoadEvent e, const std::string& url) {
    loads.push_back((e == PageLoadEvent::Started ? "started:" : "finished:") + url);
  };
  ASSERT_TRUE(app.build_window(c).ok());
  ASSERT_TRUE(app.build_window(window("free")).ok());

  EXPECT_FALSE(f.driver->navigate("main", "https://example.com/"));
  EXPECT_EQ(f.driver->current_url("main"), "http://kvgame.localhost/index.html");
  EXPECT_TRUE(f.driver->navigate("main", "http://kvgame.localhost/b.html"));
  EXPECT_EQ(f.driver->current_url("main"), "http://kvgame.localhost/b.html");
  EXPECT_TRUE(f.driver->navigate("free", "https://example.com/"));  // no handler: allowed
  EXPECT_FALSE(f.driver->navigate("nope", "http://kvgame.localhost/"));

  EXPECT_TRUE(f.driver->page_load("main", PageLoadEvent::Started, "u"));
  EXPECT_TRUE(f.driver->page_load("main", PageLoadEvent::Finished, "u"));
  EXPECT_TRUE(f.driver->page_load("free", PageLoadEvent::Finished, "u"));  // no handler
  EXPECT_THAT(loads, ElementsAre("started:u", "finished:u"));
}

// ----- Menu

TEST(Menu, InstalledItemsReachTheHandler) {
  Fixture f;
  App app = f.build().handle();
  EXPECT_FALSE(f.driver->menu_event("fs"));  // no menu yet
  Menu m{{Submenu{"Kolvastrend",
                  {MenuItem{"fs", "Full screen", true, "F11"}, Separator{}, PredefinedQuit{"Quit"}}},
          Submenu{"View", {MenuItem{"reload", "Reload", true, "CmdOrCtrl+R"},
                           MenuItem{"off", "Off", false, std::nullopt}}}}};
  ASSERT_TRUE(app.set_menu(m).ok());
  std::vector<std::string> ids;
  app.on_menu_event([&](const App&, const std::string& id) { ids.push_back(id); });
  EXPECT_TRUE(f.driver->menu_event("fs"));
  EXPECT_TRUE(f.driver->menu_event("reload"));
  EXPECT_FALSE(f.driver->menu_event("off"));      // disabled
  EXPECT_FALSE(f.driver->menu_event("unknown"));  // not in the menu
  EXPECT_THAT(ids, ElementsAre("fs", "reload"));
  auto rec = f.driver->menu();
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->submenus.size(), 2u);
  EXPECT_EQ(std::get<MenuItem>(rec->submenus[0].items[0]).accelerator, "F11");
  EXPECT_EQ(std::get<PredefinedQuit>(rec->submenus[0].items[2]).label, "Quit");
  EXPECT_TRUE(f.driver->choose_quit());
  EXPECT_EQ(f.driver->exit_code(), 0);
}

// ----- Folders

TEST(Folders, ComeFromTheDriverAndFailWhenUnset) {
  Fixture f;
  App app = f.build().handle();
  EXPECT_FALSE(app.resource_dir().ok());
  EXPECT_FALSE(app.app_data_dir().ok());
  EXPECT_FALSE(app.roaming_dir().ok());
  f.driver->set_resource_dir("/opt/kv");
  f.driver->set_data_home("/home/u/.local/share");
  f.driver->set_roaming_dir("/home/u/.config");
  EXPECT_EQ(app.resource_dir().value(), "/opt/kv");
  EXPECT_EQ(app.app_data_dir().value(), "/home/u/.local/share/com.example.kolvastrend");
  EXPECT_EQ(app.roaming_dir().value(), "/home/u/.config");
  f.driver->fail_next("app_data_dir", "denied");
  EXPECT_EQ(app.app_data_dir().message(), "denied");
}

TEST(Folders, BackendDefaultsFollowXdg) {
  auto driver = std::make_shared<HeadlessDriver>();
  auto backend = make_headless_backend(driver);
  Backend& b = *backend;
  auto res = b.Backend::resource_dir();
  ASSERT_TRUE(res.ok()) << res.message();
  EXPECT_TRUE(std::filesystem::exists(res.value() / "fw_app_test"));

  setenv("HOME", "/home/tester", 1);
  setenv("XDG_DATA_HOME", "/xdg/data", 1);
  setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
  EXPECT_EQ(b.Backend::app_data_dir("com.example.kv").value(), "/xdg/data/com.example.kv");
  EXPECT_EQ(b.Backend::roaming_dir().value(), "/xdg/config");
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(b.Backend::app_data_dir("com.example.kv").value(),
            "/home/tester/.local/share/com.example.kv");
  EXPECT_EQ(b.Backend::roaming_dir().value(), "/home/tester/.config");
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(b.Backend::app_data_dir(bad).ok());
}

TEST(Driver, ManyApplicationsInOneProcessShareNothing) {
  Fixture a, b;
  a.builder.deep_link();
  b.builder.deep_link();
  App x = a.build({"prog", "kolvastrend://a"}).handle();
  App y = b.build({"prog"}).handle();
  ASSERT_TRUE(x.build_window(window("main")).ok());
  EXPECT_TRUE(x.get_window("main"));
  EXPECT_FALSE(y.get_window("main"));
  EXPECT_TRUE(x.deep_link_current().value());
  EXPECT_FALSE(y.deep_link_current().value());
  EXPECT_DEATH(make_headless_backend(a.driver), "already serves a backend");
}

}  // namespace
}  // namespace fw
