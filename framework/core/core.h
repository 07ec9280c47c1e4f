// The backend-neutral state of one application, shared by App handles, Application and the
// Host that the backend calls back into. Private to framework/core.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "framework/backend.h"
#include "framework/framework.h"

namespace fw {

enum class Facility { kSingleInstance, kDeepLink, kOpener };

class Core;

// The way back from the backend into the application's handlers.
class HostImpl final : public Host {
 public:
  explicit HostImpl(Core& core) : core_(core) {}
  App app() override;
  const Config& config() override;
  std::vector<std::string> schemes() override;
  void scheme_request(const std::string& scheme, SchemeRequest request,
                      Responder responder) override;
  void menu_event(const std::string& id) override;
  void second_instance(std::vector<std::string> argv, std::string cwd) override;
  Status setup() override;
  void run_event(RunEvent event) override;
  void window_closed(const std::string& label) override;

 private:
  Core& core_;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  using Listener = std::function<void(const std::string& payload)>;
  using MenuHandler = std::function<void(const App&, const std::string& id)>;

  // Fixed at build(); read without a lock afterwards.
  Config config;
  std::vector<std::string> deep_link_schemes;
  std::vector<Facility> facilities;
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  SetupHook setup_hook;
  SecondInstanceHandler second_instance_handler;
  bool handed_over = false;

  bool has(Facility f) const;

  // Guarded by mu.
  std::mutex mu;
  std::map<std::string, Window, std::less<>> windows;
  std::vector<std::pair<std::string, std::shared_ptr<Listener>>> listeners;  // in order
  std::shared_ptr<MenuHandler> menu_handler;
  std::optional<std::vector<std::string>> deep_link_current;
  RunHandler run_handler;
  bool setup_done = false;
  bool running = false;

  // host before backend: the backend holds a reference to the host and goes first.
  HostImpl host{*this};
  std::unique_ptr<Backend> backend;
};

// The opener facility's click script (see Builder::opener), run in every page of every window.
// Links of `custom_schemes` (the schemes of Builder::register_async_scheme, whose page form is
// "http://<scheme>.localhost") count as http links.
std::string opener_click_script(const std::vector<std::string>& custom_schemes);

// The deep-link rule for one argument list: exactly two entries, the second an absolute URL
// whose scheme is one of `schemes`. Returns the URL's serialization, or nullopt.
std::optional<std::string> recognise_deep_link(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& schemes);

}  // namespace fw
