// The setup step: runs once, on the main thread, when the event loop starts.
#pragma once

#include "framework/framework.h"
#include "state.h"

namespace kvshell {

// Finds the installed game folder (KV_GAME_DIR, else "game" beside the executable) and the
// user-data folder (KV_USERDATA, else the per-user application-data folder; created, errors
// ignored), chooses the active game folder (on a Store installation always the installed one),
// logs "Start mit <folder> <version>", fills `st` in one locked section, wires deep links,
// installs the menu and builds the main window.
//
// Returns the first error of: the resource folder or the application-data folder cannot be
// determined (also when the variable is set), the menu, the main window. Steps after a failing
// one do not run.
fw::Status run_setup(const fw::App& app, const StRef& st);

}  // namespace kvshell
