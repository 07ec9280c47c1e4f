// Single instance on the D-Bus session bus (GApplication uniqueness under the identifier).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/backend.h"

namespace fw::gtk {

// The single-instance name and the desktop entry's file name are the identifier, so it must be
// a valid application id.
Status check_application_id(const std::string& id);

// Called on the main thread with the argument list and working folder of a later start.
using SecondStartHandler = std::function<void(std::vector<std::string> argv, std::string cwd)>;

struct Registration;

class SingleInstance {
 public:
  // Registers `id` on the session bus, waiting at most `limit` for the bus. True when another
  // instance owns the name and took `argv` (this process then ends); false when this is the
  // first instance, whose later starts reach `on_second_start`. When the running instance
  // leaves the bus before it has taken this start, this start registers again (a few times at
  // most) and becomes the first instance once the old one is gone; an error when another
  // instance got the name meanwhile, since this start can be handed over only once. Ends the
  // process with status 1 when a running instance does not take this start in time, and when
  // the session bus has answered neither within `limit` nor within `bus_grace` after it while
  // this start has not reached its event loop (see event_loop_running). Main thread, once.
  Result<bool> hand_over(const std::string& id, const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit, std::chrono::milliseconds bus_grace,
                         SecondStartHandler on_second_start);

  // The first instance's setup hook has returned and its event loop runs: GTK and WebKit got
  // past whatever they needed of the session bus to build the window, so a bus that still has
  // not answered no longer ends the process. Main thread.
  void event_loop_running();

  // The first instance's event loop ends (or has been asked to end), so later starts are no
  // longer taken: each waits until this process has left the bus and then starts as the first
  // instance itself. Any thread.
  void stop_taking_starts();

 private:
  Status start_registration(const std::string& id, const SecondStartHandler& on_second_start);
  // Forgets a registration that did not make this process the first instance. Main thread.
  void drop_registration();

  // From each registration on, the GApplication belongs to the registration thread; the main
  // thread uses it again only to hand this start over or to drop it, once that thread is done
  // with it.
  GApplication* app_ = nullptr;  // lives as long as the process
  std::shared_ptr<Registration> reg_;
};

}  // namespace fw::gtk
