// The program's entry point: describes the application to the framework and runs it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/backend.h"
#include "framework/framework.h"
#include "state.h"

namespace kvshell {

// Stack of the configuration thread: 8 MiB.
inline constexpr std::size_t kConfigThreadStack = 8u * 1024 * 1024;

// Creates St, describes the application on `backend` (single instance with
// handle_second_instance, deep links, opener; St and a fresh Planner as managed state; the
// "kvgame" scheme; run_setup as setup step), builds the configuration record on a thread with
// an 8 MiB stack, builds the application with `argv` (program path first) and runs it with a
// run handler that does nothing.
//
// Returns the event loop's exit code (1 after a failed setup step). When building fails,
// writes "Kolvastrend konnte nicht starten: <error>" to standard error and returns 1. A second
// start of a running program ends inside the build (single-instance facility).
int start_shell(std::unique_ptr<fw::Backend> backend, std::vector<std::string> argv);

// The shell's part of the application description, in order: the single-instance facility
// with handle_second_instance, the deep-link and opener facilities, `st` and a fresh Planner as
// managed state, and the "kvgame" scheme served from `st`. The setup step is left to the caller.
void describe_shell(fw::Builder& builder, const StRef& st);

// The configuration record, built by create_context_thread_main on a thread of
// kConfigThreadStack bytes named "kv-config", which the caller waits for. A thread that cannot
// be started is a panic.
fw::Config build_config_on_thread(std::vector<fw::EmbeddedAsset> frontend);

// Runs `body` on a new POSIX thread with a stack of `stack_bytes` and the name `name` (at most
// 15 bytes), and waits for it. Returns the system's error text when the thread cannot be
// created (nothing has run then), else an empty text.
std::string run_on_thread_with_stack(std::size_t stack_bytes, const char* name,
                                     std::function<void()> body);

}  // namespace kvshell
