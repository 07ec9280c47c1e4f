// What a backend implements. The shell never includes this header; framework/core does, and
// each backend (framework/gtk, framework/headless) implements Backend and WindowImpl in its own
// .cpp and exports one factory.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/framework.h"

namespace fw {

// The backend side of a Window. Every method may be called from any thread; a backend whose
// toolkit is single-threaded marshals the call to its main loop. Calls on a closed window fail.
class WindowImpl {
 public:
  virtual ~WindowImpl() = default;
  virtual const std::string& label() const = 0;
  virtual Status unminimize() = 0;
  virtual Status show() = 0;
  virtual Status set_focus() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Status set_fullscreen(bool on) = 0;
  virtual Status eval(std::string script) = 0;
};

// What the core offers a backend: the way back into the application's handlers. Valid from
// Backend::init until the process ends. All methods are to be called on the main thread.
class Host {
 public:
  virtual ~Host() = default;
  virtual App app() = 0;
  virtual const Config& config() = 0;
  // Names of the schemes registered with Builder::register_async_scheme, in order.
  virtual std::vector<std::string> schemes() = 0;
  // Hands one request to the handler of `scheme`.
  virtual void scheme_request(const std::string& scheme, SchemeRequest request,
                              Responder responder) = 0;
  virtual void menu_event(const std::string& id) = 0;
  // A later start of the program handed over its argument list and working folder.
  virtual void second_instance(std::vector<std::string> argv, std::string cwd) = 0;
  // Runs the setup hook. Backend::run calls it once, first thing, on the main thread; on an
  // error it has printed "Failed to setup app: error encountered during setup hook: " + text
  // to standard error, and run returns 1.
  virtual Status setup() = 0;
  virtual void run_event(RunEvent event) = 0;
  // The backend reports a window that is gone, so get_window no longer finds it.
  virtual void window_closed(const std::string& label) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Called once by Builder::build before anything else, on the main thread. Keeps the host and
  // checks the configuration; it opens no display, creates no folder and starts no web engine,
  // because a second start hands over right after it and must work without any of them.
  virtual Status init(Host& host) = 0;

  // Single-instance facility, called by build() when the facility was added, before the other
  // facilities. Returns true when another instance of config().identifier runs for this user
  // and has been handed `argv` and `cwd` (this process must then end with status 0), false
  // when this process is the first instance (and from now on receives later starts through
  // Host::second_instance).
  virtual Result<bool> hand_over_to_running_instance(const std::vector<std::string>& argv,
                                                     const std::string& cwd) = 0;

  // Called once by Builder::build, on the main thread, when this process stays: after every
  // facility was set up and the single-instance facility found no running instance (or was
  // not added). Opens the window system and whatever windows and web views need (data
  // folders, the engine's context). An error becomes the build error.
  virtual Status open() = 0;

  // Runs the event loop on the calling thread (Host::setup first). Returns the exit code.
  virtual int run() = 0;
  // Ends the event loop from any thread; run() returns `code`.
  virtual void exit(int code) = 0;

  // Main thread only.
  virtual Result<std::shared_ptr<WindowImpl>> create_window(const WindowConfig& config) = 0;
  virtual Status set_menu(const Menu& menu) = 0;

  // Opener facility: open with the system's default handler. Any thread.
  virtual Status open_url(const std::string& url) = 0;
  // Deep-link facility: register `scheme` for the current user.
  virtual Status register_url_scheme(const std::string& scheme) = 0;

  // Folders. The defaults (framework/core) follow the XDG conventions: the folder of
  // /proc/self/exe; $XDG_DATA_HOME (else ~/.local/share) / identifier; $XDG_CONFIG_HOME
  // (else ~/.config).
  virtual Result<std::filesystem::path> resource_dir();
  virtual Result<std::filesystem::path> app_data_dir(const std::string& identifier);
  virtual Result<std::filesystem::path> roaming_dir();
};

}  // namespace fw
