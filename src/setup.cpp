#include "setup.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "deep_links.h"
#include "kvupdate/env.h"
#include "kvupdate/game_dir.h"
#include "kvupdate/legacy.h"
#include "kvupdate/log.h"
#include "main_window.h"
#include "menu.h"
#include "updater.h"

namespace kvshell {

namespace fs = std::filesystem;

fw::Status run_setup(const fw::App& app, const StRef& st) {
  // The framework's folders are asked for even when a variable overrides them, so a broken
  // platform shows at every start, not only on machines without the variable.
  const auto game_var = kv::read_env_var("KV_GAME_DIR");
  auto resource = app.resource_dir();
  if (!resource.ok()) return resource.status();
  const fs::path installed = game_var ? fs::path(*game_var) : resource.value() / "game";

  const auto userdata_var = kv::read_env_var("KV_USERDATA");
  auto app_data = app.app_data_dir();
  if (!app_data.ok()) return app_data.status();
  const fs::path userdata = userdata_var ? fs::path(*userdata_var) : app_data.value();

  const fs::path update = userdata / "game";

  // A folder that cannot be created shows later, when something is written into it.
  std::error_code ignored;
  fs::create_directories(userdata, ignored);

  const bool store = kv::is_store_install();

  // A Store installation is updated by the Store only: the installed folder is the only one.
  const kv::ActiveGameDir active = kv::choose_game_dir(installed, store ? installed : update);

  // The earlier edition's save, once; KV_LEGACY_DIR overrides this default inside the step.
  std::optional<fs::path> legacy_base;
  if (auto roaming = app.roaming_dir(); roaming.ok()) {
    legacy_base = roaming.value() / "Kolvastrend";
  }
  std::optional<kv::LegacyMigration> migration = kv::migrate_legacy_save(userdata, legacy_base);

  kv::print_log_line("Start mit " + active.dir.string() + " " + active.version);

  {
    std::lock_guard lock(st->mutex);
    st->game_dir = active.dir;
    st->installed_dir = installed;
    st->update_dir = update;
    st->game_version = active.version;
    st->migration.reset();
    if (migration) st->migration = Migration{std::move(migration->script), migration->marker};
  }

  setup_deep_links(app);

  if (auto s = build_app_menu(app); !s.ok()) return s;
  if (auto s = build_main_window(app); !s.ok()) return s;

  // Updates: a Store installation is updated by the Store alone; KV_NO_UPDATE, whatever its
  // value, turns the background updates off (the check endpoint still starts manual runs).
  if (store) {
    kv::print_log_line("Microsoft-Store-Installation: Updates nur über den Store");
  } else if (!kv::read_env_var("KV_NO_UPDATE")) {
    spawn_update_thread(app);
  }

  return fw::Status();
}

}  // namespace kvshell
