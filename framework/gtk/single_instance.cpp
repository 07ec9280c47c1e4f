#include "single_instance.h"

#include <gio/gio.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "glib_util.h"

namespace fw::gtk {

// The registration of the single-instance name, shared by the main thread, the registration
// thread and the watch over the session bus.
struct Registration {
  std::mutex mu;
  std::condition_variable cv;
  bool owner_seen = false;    // the name had an owner before this process asked for it
  bool done = false;          // the registration has ended; then:
  bool remote = false;        //   another instance owns the name
  std::string error;          //   or the registration failed,
  bool owner_left = false;    //   because the name's owner left the bus meanwhile
  bool loop_running = false;  // the first instance's event loop runs (after its setup hook)
  bool closing = false;       // the first instance's event loop is ending: it takes no more starts

  // Set before the registration thread starts, then only read.
  SecondStartHandler on_second_start;
};

namespace {

void write_line(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

// Ends this start: another instance of `id` runs but does not take it, and a second window
// must not open.
[[noreturn]] void give_up_on_running_instance(const std::string& id) {
  write_line("the running instance of " + id + " did not take over this start\n");
  std::_Exit(1);
}

// The most registrations of one start. A start registers again when the instance that owns
// the name leaves the bus before it has taken the start.
constexpr int kRegistrations = 3;

// The registration failed because the instance that owned the name left the bus before it
// answered: its process ended (NoReply), or the name was already gone when the question got to
// the bus.
bool owner_left(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// The session-bus connection that GLib shares within the process, or null without a session
// bus. GLib keeps that connection only while somebody holds a reference to it: released after a
// first question, it is closed, and the next g_bus_get (g_application_register's own) opens a
// new one, so a bus that is slow to accept connections would cost each start twice. Held here
// for the life of the process, it serves the registration, a second registration, the hand-over
// and whatever GTK and WebKit ask of the session bus through GLib.
std::mutex kept_bus_mu;
GDBusConnection* kept_bus = nullptr;  // guarded by kept_bus_mu

GDBusConnection* shared_session_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  std::lock_guard lock(kept_bus_mu);
  if (!kept_bus) {
    kept_bus = bus;
  } else {
    g_object_unref(bus);  // the same connection; one reference is enough
  }
  return kept_bus;
}

// True when there is no session-bus connection held above, or it has been closed (the bus went
// away or threw this process out), so that nothing more can be asked over it. Asks the held
// connection itself, the one the hand-over went over, rather than whatever g_bus_get gives now.
bool session_bus_closed() {
  std::lock_guard lock(kept_bus_mu);
  return !kept_bus || g_dbus_connection_is_closed(kept_bus);
}

// Ends the process when a running instance does not take this start in time: GLib waits for it
// without limit, and a running instance that hangs would keep this start waiting for ever.
class HandOverWatch {
 public:
  HandOverWatch(std::chrono::milliseconds limit, std::string id) {
    std::thread([state = state_, limit, id = std::move(id)] {
      std::unique_lock lock(state->mu);
      if (state->cv.wait_for(lock, limit, [&] { return state->done; })) return;
      give_up_on_running_instance(id);
    }).detach();
  }
  ~HandOverWatch() {
    {
      std::lock_guard lock(state_->mu);
      state_->done = true;
    }
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A later start's argument list, on the registration thread. GLib answers that start when the
// command line object is finalized, so a reference to it travels with the arguments to the main
// thread and is dropped there once the host has them: the later start ends only when this
// instance has really taken it, and gives up (HandOverWatch) when this instance's event loop
// does not get to it in time, for example while a long setup hook runs.
int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto* reg = static_cast<Registration*>(data);
  int argc = 0;
  gchar** args = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> argv;
  for (int i = 0; i < argc; ++i) argv.emplace_back(args[i] ? args[i] : "");
  g_strfreev(args);
  const gchar* cwd = g_application_command_line_get_cwd(cmdline);
  g_object_ref(cmdline);
  post_to_main([reg, cmdline, argv = std::move(argv), cwd = std::string(cwd ? cwd : "")] {
    {
      std::lock_guard lock(reg->mu);
      // This instance is ending and has no window for the start any more. The command line is
      // kept, not answered: the later start waits until this process has left the bus, hears
      // that nobody took it, and registers again, now as the first instance.
      if (reg->closing) return;
    }
    reg->on_second_start(argv, cwd);
    g_object_unref(cmdline);
  });
  return 0;
}

// Runs on a thread of its own: connects to the session bus, asks whether the name has an
// owner, then registers. Every step may block for as long as the bus or a running instance
// takes; the main thread waits only a bounded time for it.
//
// The GApplication is used by one thread at a time. This thread registers it under a main
// context of its own, made thread-default first, so GLib dispatches the exported objects' calls
// (a later start's command line, the actions a later start asks for while registering) on this
// thread, never on the main thread's loop. A first instance then runs that context here for
// the life of the process, and the main thread never touches the GApplication again; the host
// hears of later starts through post_to_main with copies of their arguments. When another
// instance owns the name this thread ends right after the registration, and the main thread
// takes the GApplication over to hand the start over: `done`, set under the mutex after the
// last use here, orders the two.
void register_uniqueness(GApplication* application, std::shared_ptr<Registration> reg) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  // Without a session bus GLib registers locally and reports no running instance, so every
  // start then behaves as the first; the same goes here.
  if (GDBusConnection* bus = shared_session_bus()) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", g_application_get_application_id(application)),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) {
      gboolean owned = FALSE;
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
      std::lock_guard lock(reg->mu);
      reg->owner_seen = owned;
    }
  }
  GError* error = nullptr;
  const bool ok = g_application_register(application, nullptr, &error);
  const bool remote = ok && g_application_get_is_remote(application);
  // The GApplication is the main thread's from here (remote) or unused (failed).
  if (!ok || remote) g_object_unref(application);
  {
    std::lock_guard lock(reg->mu);
    reg->remote = remote;
    if (!ok) {
      reg->owner_left = owner_left(error);
      reg->error = take_message(error, "unknown error");
    }
    reg->done = true;
  }
  reg->cv.notify_all();
  if (!ok || remote) {
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return;
  }
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  g_main_loop_run(loop);
}

// Ends the process when a first start that went on without an answer from the session bus
// still has neither that answer nor a running event loop `grace` later. GTK and WebKit use the
// same bus and wait for it without limit (the accessibility bridge while the display is opened,
// GTK's file-transfer portal while a web view is made), so such a start would otherwise hang
// for ever without a window. A bus that answers late lets the start go on: the registration
// then ends, and GTK and WebKit get their answer too.
void watch_session_bus(std::shared_ptr<Registration> reg, std::string id,
                       std::chrono::milliseconds waited, std::chrono::milliseconds grace) {
  std::unique_lock lock(reg->mu);
  if (reg->cv.wait_for(lock, grace, [&] { return reg->done || reg->loop_running; })) return;
  write_line("could not start " + id + ": no answer from the D-Bus session bus within " +
             std::to_string((waited + grace).count()) + " ms (GTK and WebKit wait for it too)\n");
  std::_Exit(1);
}

}  // namespace

Status check_application_id(const std::string& id) {
  if (g_application_id_is_valid(id.c_str())) return {};
  return Status::error("the identifier '" + id + "' is not a valid application id");
}

Status SingleInstance::start_registration(const std::string& id,
                                          const SecondStartHandler& on_second_start) {
  reg_ = std::make_shared<Registration>();
  reg_->on_second_start = on_second_start;
  app_ = g_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  // The registration lives as long as the GApplication (the thread, and for a first instance
  // this object, hold it), so the handler's data stays valid.
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), reg_.get());
  try {
    std::thread(register_uniqueness, G_APPLICATION(g_object_ref(app_)), reg_).detach();
  } catch (const std::system_error& e) {
    return Status::error(std::string("cannot start the single-instance registration: ") + e.what());
  }
  return {};
}

void SingleInstance::drop_registration() {
  g_object_unref(app_);
  app_ = nullptr;
  reg_.reset();
}

Result<bool> SingleInstance::hand_over(const std::string& id, const std::vector<std::string>& argv,
                                       std::chrono::milliseconds limit,
                                       std::chrono::milliseconds bus_grace,
                                       SecondStartHandler on_second_start) {
  if (Status valid = check_application_id(id); !valid.ok()) return valid;
  // The name is owned on the D-Bus session bus, which belongs to one user's login session:
  // another user's start never reaches this instance, and this one never reaches theirs.
  //
  // A running instance may end while this start registers or hands over. It leaves the bus
  // when its process ends and the bus then gives up its name, so registering once more makes
  // this start the first instance, with its own argument list, once the old one is gone.
  bool handed_over_once = false;
  for (int registration = 1;; ++registration) {
    if (Status started = start_registration(id, on_second_start); !started.ok()) return started;

    std::unique_lock lock(reg_->mu);
    if (!reg_->cv.wait_for(lock, limit, [&] { return reg_->done; })) {
      // Another instance runs but does not answer (GLib asks it for its actions while
      // registering): this start cannot be handed over.
      if (reg_->owner_seen) give_up_on_running_instance(id);
      lock.unlock();
      // The session bus does not answer: this start goes on as the first instance. Should the
      // registration finish later, later starts still reach this one.
      try {
        std::thread(watch_session_bus, reg_, id, limit, bus_grace).detach();
      } catch (const std::system_error& e) {
        return Status::error(std::string("cannot watch the D-Bus session bus: ") + e.what());
      }
      write_line("could not check for another instance of " + id +
                 ": no answer from the D-Bus session bus within " + std::to_string(limit.count()) +
                 " ms; going on as the first instance\n");
      return false;
    }
    if (!reg_->error.empty()) {
      if (!reg_->owner_left || registration == kRegistrations)
        return Status::error("single-instance registration failed: " + reg_->error);
      lock.unlock();
      write_line("the running instance of " + id + " left while this start registered (" +
                 reg_->error + "); registering again\n");
      drop_registration();
      // A moment for the bus to release the name of the instance that left.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (!reg_->remote) return false;
    lock.unlock();

    // GLib leaves its object for the hand-over's replies on the session-bus connection after
    // a hand-over, and a second one on the same connection would end the process; this start
    // cannot be handed over again.
    if (handed_over_once)
      return Status::error("the running instance of " + id +
                           " ended before it took this start, and another instance started "
                           "meanwhile; this start was not handed over");

    // Another instance owns the name and the registration thread has ended: g_application_run
    // sends the running instance our argument list together with the working folder (GLib's
    // platform data) and returns once it has handled them. It returns 0 only when the running
    // instance answered (this framework's first instances always answer 0); without an answer
    // GLib writes the D-Bus error to standard error and returns 1.
    int status = 1;
    {
      HandOverWatch watch(limit, id);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      status = g_application_run(app_, static_cast<int>(argv.size()), args.data());
    }
    if (status == 0) return true;
    if (session_bus_closed())
      return Status::error(
          "the D-Bus session bus closed this start's connection while it was "
          "handed over to the running instance of " +
          id);
    handed_over_once = true;
    write_line("the running instance of " + id +
               " ended before it took this start; registering again\n");
    drop_registration();
  }
}

void SingleInstance::stop_taking_starts() {
  if (!reg_) return;
  std::lock_guard lock(reg_->mu);
  reg_->closing = true;
}

void SingleInstance::event_loop_running() {
  if (!reg_) return;
  {
    std::lock_guard lock(reg_->mu);
    reg_->loop_running = true;
  }
  reg_->cv.notify_all();
}

}  // namespace fw::gtk
