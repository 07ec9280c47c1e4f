#include "endpoints.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "scheme_server.h"
#include "shell_info.h"

namespace kvshell {

namespace {

using nlohmann::json;

fw::SchemeResponse json_answer(const json& object) {
  // Texts such as an update error may carry file names that are not UTF-8; they are repaired
  // instead of failing the answer.
  return no_cache_response(200, "application/json",
                           object.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

fw::SchemeResponse handle_status(St& st) {
  std::lock_guard<std::mutex> lock(st.mutex);
  json status = json::object();
  status["error"] = st.error;
  status["game"] = st.game_version;
  status["lastCheck"] = st.last_check_ms ? json(*st.last_check_ms) : json(nullptr);
  status["pending"] = st.pending_update.has_value();
  status["result"] = st.result;
  status["shell"] = kShellWord;
  status["shellVersion"] = kShellVersion;
  return json_answer(status);
}

fw::SchemeResponse handle_cloud(const std::optional<std::string>& body) {
  if (body) return json_answer(json{{"ok", false}});
  return json_answer(json{{"available", false}, {"data", nullptr}});
}

}  // namespace kvshell
