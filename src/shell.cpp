/*
 * Starts the application: a shared St is created, the shell's facilities and state are registered
 * on a framework Builder, and the configuration record is built by create_context_thread_main on
 * its own thread with a larger stack. Only then is the Application built and its event loop run.
 * The thread helper keeps the job on the caller's stack and joins the thread before returning, so
 * lambdas passed to it may capture locals by reference.
 */
#include "shell.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "config.h"
#include "deep_links.h"
#include "embedded.h"
#include "kvupdate/planner.h"
#include "scheme_server.h"
#include "setup.h"
#include "state.h"

namespace kvshell {

namespace {

// The work handed to the new thread, read through the void pointer that pthread_create passes on.
struct ThreadJob {
  const char* name;
  std::function<void()> body;
};

void* thread_entry(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  pthread_setname_np(pthread_self(), job->name);  // a name is a diagnostic aid only
  job->body();
  return nullptr;
}

}  // namespace

// On any failure before the thread starts, the attribute object is still destroyed and the error
// text is returned without `body` having run.
std::string run_on_thread_with_stack(std::size_t stack_bytes, const char* name,
                                     std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::strerror(rc);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  ThreadJob job{name, std::move(body)};
  pthread_t thread;
  // A failed stack-size setting skips creation, but its code still reaches the check below.
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_entry, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::strerror(rc);
  // `job` lives in this frame, so returning without a successful join would leave the thread with
  // a dangling pointer; this is why a join failure panics instead of returning.
  if (int jr = pthread_join(thread, nullptr); jr != 0) {
    fw::panic(std::string("unable to wait for the configuration thread: ") + std::strerror(jr));
  }
  return std::string();
}

fw::Config build_config_on_thread(std::vector<fw::EmbeddedAsset> frontend) {
  // Empty until the thread assigns it, which lets the caller detect a body that finished without
  // producing a record.
  std::optional<fw::Config> config;
  const std::string error = run_on_thread_with_stack(kConfigThreadStack, "kv-config", [&] {
    config = create_context_thread_main(std::move(frontend));
  });
  if (!error.empty()) fw::panic("unable to create thread with 8MiB stack: " + error);
  if (!config) fw::panic("the configuration thread ended without a record");
  return std::move(*config);
}

void describe_shell(fw::Builder& builder, const StRef& st) {
  builder.single_instance(handle_second_instance).deep_link().opener();
  builder.manage<St>(st);
  builder.manage<kv::Planner>(std::make_shared<kv::Planner>());
  builder.register_async_scheme("kvgame", game_scheme_handler(st));
}

int start_shell(std::unique_ptr<fw::Backend> backend, std::vector<std::string> argv) {
  auto st = std::make_shared<St>();

  fw::Builder builder(std::move(backend));
  describe_shell(builder, st);
  builder.setup([st](const fw::App& app) { return run_setup(app, st); });
  // The setup lambda holds its own copy of `st`, so this reset drops only the local reference.
  st.reset();  // the description holds the references from here on

  fw::Config config = build_config_on_thread(embedded_frontend());

  auto app = builder.build(std::move(config), std::move(argv));
  if (!app.ok()) {
    const std::string line = "Kolvastrend konnte nicht starten: " + app.message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  fw::Application application = std::move(app).value();
  return application.run([](const fw::App&, fw::RunEvent) {});
}

}  // namespace kvshell
