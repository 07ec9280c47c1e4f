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
  std::string error;          //   or the registration failed
  bool loop_running = false;  // the first instance's event loop runs (after its setup hook)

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
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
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
    g_object_unref(bus);
  }
  GError* error = nullptr;
  const bool ok = g_application_register(application, nullptr, &error);
  const bool remote = ok && g_application_get_is_remote(application);
  {
    std::lock_guard lock(reg->mu);
    reg->remote = remote;
    if (!ok) reg->error = take_message(error, "unknown error");
    reg->done = true;
  }
  reg->cv.notify_all();
  if (!ok || remote) {
    // The GApplication is the main thread's from here (remote) or unused (failed).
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

Result<bool> SingleInstance::hand_over(const std::string& id, const std::vector<std::string>& argv,
                                       std::chrono::milliseconds limit,
                                       std::chrono::milliseconds bus_grace,
                                       SecondStartHandler on_second_start) {
  if (Status valid = check_application_id(id); !valid.ok()) return valid;
  // The name is owned on the D-Bus session bus, which belongs to one user's login session:
  // another user's start never reaches this instance, and this one never reaches theirs.
  reg_ = std::make_shared<Registration>();
  reg_->on_second_start = std::move(on_second_start);
  app_ = g_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  // The registration lives as long as the process (the thread holds it), so the handler's data
  // stays valid.
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), reg_.get());
  try {
    std::thread(register_uniqueness, G_APPLICATION(g_object_ref(app_)), reg_).detach();
  } catch (const std::system_error& e) {
    return Status::error(std::string("cannot start the single-instance registration: ") + e.what());
  }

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
  if (!reg_->error.empty())
    return Status::error("single-instance registration failed: " + reg_->error);
  if (!reg_->remote) return false;
  lock.unlock();

  // Another instance owns the name and the registration thread has ended: g_application_run
  // sends the running instance our argument list together with the working folder (GLib's
  // platform data) and returns once it has handled them.
  HandOverWatch watch(limit, id);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  g_application_run(app_, static_cast<int>(argv.size()), args.data());
  return true;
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
