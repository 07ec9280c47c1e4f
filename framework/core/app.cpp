// App, Application, Builder, Window and the Host that backends call back into.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core.h"

namespace fw {

namespace {

// The switch has no default, so each enumerator is named explicitly; "?" is returned only for a
// value outside them.
const char* facility_name(Facility f) {
  switch (f) {
    case Facility::kSingleInstance:
      return "single-instance";
    case Facility::kDeepLink:
      return "deep-link";
    case Facility::kOpener:
      return "opener";
  }
  return "?";
}

// Gives an error such as "the opener facility was not added" for App calls that need a facility
// the Builder never added.
Status not_added(Facility f) {
  return Status::error(std::string("the ") + facility_name(f) + " facility was not added");
}

}  // namespace

// Linear search; add_facility keeps the list free of duplicates, so it stays short.
bool Core::has(Facility f) const {
  return std::find(facilities.begin(), facilities.end(), f) != facilities.end();
}

// ---------------------------------------------------------------------------------------------
// Window

namespace {
// Turns use of a Window made from a null WindowImpl into a panic with a message instead of a null
// dereference.
WindowImpl& impl_of(const std::shared_ptr<WindowImpl>& p) {
  if (!p) panic("fw::Window used without a backend window (built from a null WindowImpl)");
  return *p;
}
}  // namespace

// Each Window method forwards to the backend's WindowImpl through impl_of, so all of them share
// the null check.
const std::string& Window::label() const { return impl_of(impl_).label(); }
Status Window::unminimize() const { return impl_of(impl_).unminimize(); }
Status Window::show() const { return impl_of(impl_).show(); }
Status Window::set_focus() const { return impl_of(impl_).set_focus(); }
Result<bool> Window::is_fullscreen() const { return impl_of(impl_).is_fullscreen(); }
Status Window::set_fullscreen(bool on) const { return impl_of(impl_).set_fullscreen(on); }
Status Window::eval(std::string script) const { return impl_of(impl_).eval(std::move(script)); }

// ---------------------------------------------------------------------------------------------
// App

std::shared_ptr<void> App::state_by_type(std::type_index type) const {
  // Returns nullptr for a type never registered; states is filled in build() and read here without
  // the lock.
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

const Config& App::config() const { return core_->config; }

// The label check and the insertion each take the lock, but the backend's create_window runs
// between them without it; a backend failure leaves windows unchanged.
Result<Window> App::build_window(WindowConfig config) const {
  {
    std::lock_guard lock(core_->mu);
    if (core_->windows.count(config.label))
      return Status::error("a window labelled \"" + config.label + "\" already exists");
  }
  // With the opener facility, its click script goes first in page_scripts and is built from the
  // names of every registered scheme.
  if (core_->has(Facility::kOpener)) {
    config.page_scripts.insert(config.page_scripts.begin(),
                               opener_click_script(core_->host.schemes()));
  }
  auto impl = core_->backend->create_window(config);
  if (!impl.ok()) return impl.status();
  Window w(impl.value());
  std::lock_guard lock(core_->mu);
  core_->windows.insert_or_assign(config.label, w);
  return w;
}

// Returns a copy of the Window handle; a label that never existed or whose window closed gives
// nullopt.
std::optional<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(core_->mu);
  auto it = core_->windows.find(label);
  if (it == core_->windows.end()) return std::nullopt;
  return it->second;
}

Status App::set_menu(const Menu& menu) const { return core_->backend->set_menu(menu); }

// Held through a shared_ptr so menu_event can copy it under the lock and call it outside; a later
// call replaces the handler while a running call keeps the old one alive.
void App::on_menu_event(std::function<void(const App&, const std::string& id)> handler) const {
  auto h = std::make_shared<Core::MenuHandler>(std::move(handler));
  std::lock_guard lock(core_->mu);
  core_->menu_handler = std::move(h);
}

// Listeners are only appended, so listening twice for an event calls both, in the order they were
// added.
void App::listen(std::string event, std::function<void(const std::string& payload)> listener) const {
  auto l = std::make_shared<Core::Listener>(std::move(listener));
  std::lock_guard lock(core_->mu);
  core_->listeners.emplace_back(std::move(event), std::move(l));
}

// Matches event names exactly; a listener added while emit runs is not called for this emit.
void App::emit(const std::string& event, const std::string& payload) const {
  // Called outside the lock on a copy, so a listener may emit or listen in turn.
  std::vector<std::shared_ptr<Core::Listener>> targets;
  {
    std::lock_guard lock(core_->mu);
    for (const auto& [name, l] : core_->listeners)
      if (name == event) targets.push_back(l);
  }
  for (const auto& l : targets) (*l)(payload);
}

Result<std::filesystem::path> App::resource_dir() const { return core_->backend->resource_dir(); }
// The data folder is chosen from the configured identifier.
Result<std::filesystem::path> App::app_data_dir() const {
  return core_->backend->app_data_dir(core_->config.identifier);
}
Result<std::filesystem::path> App::roaming_dir() const { return core_->backend->roaming_dir(); }

Status App::open_url(const std::string& url) const {
  if (!core_->has(Facility::kOpener)) return not_added(Facility::kOpener);
  return core_->backend->open_url(url);
}

Status App::register_deep_link_scheme(const std::string& scheme) const {
  if (!core_->has(Facility::kDeepLink)) return not_added(Facility::kDeepLink);
  return core_->backend->register_url_scheme(scheme);
}

// Empty until handle_cli_arguments recognises a deep link; returns a copy taken under the lock.
Result<std::optional<std::vector<std::string>>> App::deep_link_current() const {
  if (!core_->has(Facility::kDeepLink)) return not_added(Facility::kDeepLink);
  std::lock_guard lock(core_->mu);
  return core_->deep_link_current;
}

// Does nothing without the deep-link facility or when no argument is recognised; otherwise the new
// URL replaces the recorded one and listeners receive it as a one-element JSON array.
void App::handle_cli_arguments(const std::vector<std::string>& argv) const {
  if (!core_->has(Facility::kDeepLink)) return;
  auto url = recognise_deep_link(argv, core_->deep_link_schemes);
  if (!url) return;
  {
    std::lock_guard lock(core_->mu);
    core_->deep_link_current = std::vector<std::string>{*url};
  }
  nlohmann::json payload = nlohmann::json::array({*url});
  // The replace handler puts U+FFFD in place of invalid UTF-8 instead of letting dump throw.
  emit("deep-link://new-url",
       payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void App::exit(int code) const { core_->backend->exit(code); }

}  // namespace fw

namespace fw {

// ---------------------------------------------------------------------------------------------
// Host

App HostImpl::app() {
  // Empty while the core is being destroyed; a backend treats that as "application gone".
  return App(core_.weak_from_this().lock());
}

const Config& HostImpl::config() { return core_.config; }

// Names in registration order; schemes is set once in build() and read without the lock.
std::vector<std::string> HostImpl::schemes() {
  std::vector<std::string> out;
  for (const auto& s : core_.schemes) out.push_back(s.first);
  return out;
}

// The first handler with that name gets the request, and register_async_scheme allows only one per
// name.
void HostImpl::scheme_request(const std::string& scheme, SchemeRequest request,
                              Responder responder) {
  for (const auto& [name, handler] : core_.schemes) {
    if (name == scheme) {
      handler(app(), std::move(request), std::move(responder));
      return;
    }
  }
  // No handler: the responder's destructor answers 500.
}

// The handler is copied under the lock and called outside it, so it may install another handler;
// both a null pointer and an empty function are skipped.
void HostImpl::menu_event(const std::string& id) {
  std::shared_ptr<Core::MenuHandler> h;
  {
    std::lock_guard lock(core_.mu);
    h = core_.menu_handler;
  }
  if (h && *h) (*h)(app(), id);
}

// The handler may be empty when single_instance was never called, in which case a second start is
// ignored.
void HostImpl::second_instance(std::vector<std::string> argv, std::string cwd) {
  if (core_.second_instance_handler)
    core_.second_instance_handler(app(), std::move(argv), std::move(cwd));
}

// The setup_done flag is set under the lock before any work, so a second call panics even if the
// first one failed.
Status HostImpl::setup() {
  {
    std::lock_guard lock(core_.mu);
    if (core_.setup_done) panic("fw::Host::setup called twice: the backend runs it once per run");
    core_.setup_done = true;
  }
  App a = app();
  // Windows are built in configuration order; the first failure stops there and the setup hook
  // never runs.
  const Status status = [&] {
    // Windows of the configuration record open first, so the setup hook finds them.
    for (const auto& w : core_.config.windows) {
      auto built = a.build_window(w);
      if (!built.ok()) return built.status();
    }
    return core_.setup_hook ? core_.setup_hook(a) : Status();
  }();
  // The failure is written to stderr and still returned, so the backend decides what follows.
  if (!status.ok()) {
    const std::string line =
        "Failed to setup app: error encountered during setup hook: " + status.message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return status;
}

// run_handler is empty until Application::run stores it, so earlier events reach nobody.
void HostImpl::run_event(RunEvent event) {
  RunHandler h;
  {
    std::lock_guard lock(core_.mu);
    h = core_.run_handler;
  }
  if (h) h(app(), event);
}

// An unknown label is ignored, so closing a window twice is harmless.
void HostImpl::window_closed(const std::string& label) {
  std::lock_guard lock(core_.mu);
  auto it = core_.windows.find(label);
  if (it != core_.windows.end()) core_.windows.erase(it);
}

// ---------------------------------------------------------------------------------------------
// Application

int Application::run(RunHandler on_event) {
  // A process that handed its start to a running instance returns 0 without starting the backend.
  if (core_->handed_over) return 0;
  {
    std::lock_guard lock(core_->mu);
    if (core_->running) panic("fw::Application::run called twice");
    core_->running = true;
    // The handler is stored before backend->run so the first run event already finds it.
    core_->run_handler = std::move(on_event);
  }
  return core_->backend->run();
}

bool Application::handed_over() const { return core_->handed_over; }

// ---------------------------------------------------------------------------------------------
// Builder

struct Builder::Description {
  // Holds everything the Builder collects until build() moves it into the Core.
  std::unique_ptr<Backend> backend;
  std::vector<Facility> facilities;
  SecondInstanceHandler second_instance;
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  SetupHook setup;
};

Builder::Builder(std::unique_ptr<Backend> backend) : d_(std::make_unique<Description>()) {
  if (!backend) panic("fw::Builder: no backend given (null)");
  d_->backend = std::move(backend);
}
Builder::~Builder() = default;
// A moved-from Builder keeps a null d_, which use() turns into a panic.
Builder::Builder(Builder&&) noexcept = default;

namespace {
template <class D>  // deduced: the description type is private to Builder
D& use(const std::unique_ptr<D>& d) {
  if (!d) panic("fw::Builder used after build() or after being moved from");
  return *d;
}
// Keeps the order facilities were added in, and build() handles them in that order.
void add_facility(std::vector<Facility>& list, Facility f) {
  if (std::find(list.begin(), list.end(), f) != list.end())
    panic(std::string("fw::Builder: the ") + facility_name(f) + " facility was added twice");
  list.push_back(f);
}
}  // namespace

Builder& Builder::single_instance(SecondInstanceHandler handler) {
  auto& d = use(d_);
  add_facility(d.facilities, Facility::kSingleInstance);
  d.second_instance = std::move(handler);
  return *this;
}

Builder& Builder::deep_link() {
  add_facility(use(d_).facilities, Facility::kDeepLink);
  return *this;
}

Builder& Builder::opener() {
  add_facility(use(d_).facilities, Facility::kOpener);
  return *this;
}

// Registering a null state or a second state of the same type panics.
Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  auto& d = use(d_);
  if (!state) panic(std::string("fw::Builder::manage: null state of type ") + type.name());
  if (!d.states.emplace(type, std::move(state)).second)
    panic(std::string("fw::Builder::manage: a state of type ") + type.name() +
          " is registered twice");
  return *this;
}

// A repeated scheme name or an empty handler panics; order of registration is kept.
Builder& Builder::register_async_scheme(std::string scheme, SchemeHandler handler) {
  auto& d = use(d_);
  for (const auto& s : d.schemes)
    if (s.first == scheme)
      panic("fw::Builder::register_async_scheme: the scheme \"" + scheme +
            "\" is registered twice");
  if (!handler) panic("fw::Builder::register_async_scheme: empty handler for \"" + scheme + "\"");
  d.schemes.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}

// A later call replaces the hook; an empty hook is skipped by HostImpl::setup.
Builder& Builder::setup(SetupHook hook) {
  use(d_).setup = std::move(hook);
  return *this;
}

// d_ is cleared before anything can fail, so the Builder cannot be reused whether or not build
// succeeds.
Result<Application> Builder::build(Config config, std::vector<std::string> argv) {
  Description d = std::move(use(d_));
  d_.reset();
  auto core = std::make_shared<Core>();
  // deep_link_schemes is read before config is moved into the core.
  core->deep_link_schemes = config.deep_link_schemes();
  core->config = std::move(config);
  core->facilities = std::move(d.facilities);
  core->states = std::move(d.states);
  core->schemes = std::move(d.schemes);
  core->setup_hook = std::move(d.setup);
  core->second_instance_handler = std::move(d.second_instance);
  core->backend = std::move(d.backend);

  // The backend receives the host before any facility runs; if init fails, the new core is dropped
  // with the returned error.
  Status s = core->backend->init(core->host);
  if (!s.ok()) return s;

  App app(core);
  // Facilities run in the order added: with deep_link() added before single_instance(), the start
  // URL is recorded before the hand-over is tried.
  for (Facility f : core->facilities) {
    switch (f) {
      case Facility::kSingleInstance: {
        std::error_code ec;
        // The error_code form never throws; if the current folder cannot be read, cwd is empty.
        std::string cwd = std::filesystem::current_path(ec).string();
        auto handed = core->backend->hand_over_to_running_instance(argv, cwd);
        if (!handed.ok()) return handed.status();
        if (handed.value()) {
          // Another instance has this start now; nothing else of this process may run.
          core->handed_over = true;
          return Application(core);
        }
        break;
      }
      case Facility::kDeepLink:
        // Nobody listens yet; what counts is the recorded start URL.
        app.handle_cli_arguments(argv);
        break;
      case Facility::kOpener:
        break;
    }
  }
  // Only a process that stays opens the display and the web engine's data.
  if (Status opened = core->backend->open(); !opened.ok()) return opened;
  // The backend's open runs only after every facility, so a process that handed over never opens
  // it.
  return Application(core);
}

}  // namespace fw
