/*
 * Serves the "kvgame" scheme. The handler copies each request into a GameRequest on the calling
 * thread and hands it to a detached thread. That thread first matches the whole path against a
 * fixed endpoint table, then falls back to a file from the active game folder. The folder path is
 * the only shared value read here; it is copied under St's mutex, and the lock is not held while
 * reading the file. index.html additionally gets the start-page block inserted after its head tag.
 */
#include "scheme_server.h"

#include <array>
#include <mutex>
#include <system_error>
#include <thread>

#include "content.h"
#include "endpoints.h"
#include "kvupdate/safe_path.h"
#include "shell_info.h"
#include "start_page.h"
#include "updater.h"
#include "whole_file.h"

namespace kvshell {

namespace {

// The shell endpoints, matched against the whole request path byte for byte before anything
// else is done with it. One row per endpoint.
struct Endpoint {
  std::string_view path;
  // A capture-less lambda converts to this plain function pointer, which is what lets the table
  // below be constexpr.
  fw::SchemeResponse (*answer)(GameRequest& request);
};

// Searched in order, and the first equal path wins. A path that matches no row is treated as a
// game file.
constexpr std::array kEndpoints{
    Endpoint{kStatusPath, [](GameRequest& r) { return handle_status(*r.state); }},
    Endpoint{kCloudPath, [](GameRequest& r) { return handle_cloud(r.body); }},
    Endpoint{kCheckPath, [](GameRequest& r) { return handle_check(r.app); }},
};

// Folds only ASCII A–Z, so "rAnGe" equals "range"; bytes at 0x80 and above must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_plain_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // TAB and 0x20..0x7E pass; "bytes=0-1\xC3\xA4" fails on 0xC3. An empty value passes.
    if (c != 0x09 && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

fw::SchemeResponse game_file_answer(GameRequest& request) {
  std::string_view rest = request.path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  const std::string rel = rest.empty() ? std::string("index.html") : std::string(rest);
  if (!kv::is_safe_rel_path(rel)) return no_cache_response(403, "text/plain", "forbidden");

  std::filesystem::path game_dir;
  {
    // The folder is copied under the lock and the lock is released before any file work. A
    // concurrent folder switch then changes only which folder a later request reads, never one
    // that is already being read.
    std::lock_guard<std::mutex> lock(request.state->mutex);
    game_dir = request.state->game_dir;
  }
  // The file is read once into memory, and both the start-page insertion and the range slicing
  // work on this copy.
  std::optional<std::string> bytes = read_whole_file(game_dir / rel);
  if (!bytes) return no_cache_response(404, "text/plain", "not found");

  // Only the exact relative name "index.html" gets the block, which covers "/", "/index.html" and
  // "//index.html".
  if (rel == "index.html") {
    const std::string block = build_start_page_block(*request.state);
    *bytes = insert_after_head(*bytes, block);
  }
  return file_response(rel, std::move(*bytes), request.range);
}

fw::SchemeResponse answer(GameRequest& request) {
  for (const Endpoint& endpoint : kEndpoints) {
    // The comparison is byte for byte, so "/__kv/status/" or "/__KV/status" is looked up as a file
    // instead.
    if (request.path == endpoint.path) return endpoint.answer(request);
  }
  return game_file_answer(request);
}

}  // namespace

std::string request_path(std::string_view uri) {
  std::string_view rest = uri;
  // A leading "/" marks a bare path, so a "://" later in it is not read as a scheme. "../x" has no
  // "://" and is kept as it stands.
  if (std::size_t scheme_end = rest.find("://");
      scheme_end != std::string_view::npos && !rest.starts_with('/')) {
    rest.remove_prefix(scheme_end + 3);
    // The authority runs up to the first "/", "?" or "#".
    std::size_t path_start = rest.find_first_of("/?#");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string("/") : std::string(rest);
}

std::optional<std::string> request_range(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    // Only the first header named range counts. If its value is rejected, later range headers are
    // not consulted.
    if (!equals_ignoring_ascii_case(name, "range")) continue;
    if (!is_plain_header_value(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

GameRequest make_game_request(const fw::App& app, const StRef& state, fw::SchemeRequest request,
                              fw::Responder responder) {
  std::optional<std::string> body;
  // The method must be exactly "POST". "PUT" or "post" reach the endpoints with no body at all,
  // not an empty one.
  if (request.method == "POST") body = std::move(request.body);
  return GameRequest{
      .path = request_path(request.uri),
      .range = request_range(request.headers),
      .body = std::move(body),
      .app = app,
      .state = state,
      .responder = std::move(responder),
  };
}

void on_game_scheme_request(const fw::App& app, const StRef& state, fw::SchemeRequest request,
                            fw::Responder responder) {
  GameRequest game_request =
      make_game_request(app, state, std::move(request), std::move(responder));
  try {
    // The thread owns the moved GameRequest, so nothing on this side may touch it after this line;
    // std::thread reports a start failure as std::system_error.
    std::thread(game_request_thread, std::move(game_request)).detach();
  } catch (const std::system_error& e) {
    fw::panic(std::string("kvgame: cannot start a request thread: ") + e.what());
  }
}

fw::SchemeHandler game_scheme_handler(StRef state) {
  // The StRef is moved into the lambda and passed to every request it handles.
  return [state = std::move(state)](const fw::App& app, fw::SchemeRequest request,
                                    fw::Responder responder) {
    on_game_scheme_request(app, state, std::move(request), std::move(responder));
  };
}

void game_request_thread(GameRequest request) { serve_game_request(std::move(request)); }

void serve_game_request(GameRequest request) {
  fw::SchemeResponse response = answer(request);
  // The response is built completely before the single respond call; the request and its StRef are
  // freed when this function returns.
  request.responder.respond(std::move(response));
  // `request` (its St reference included) is released when it goes out of scope here.
}

fw::SchemeResponse no_cache_response(std::uint16_t status, std::string_view content_type,
                                     std::string body) {
  fw::SchemeResponse response;
  response.status = status;
  // The header list is fixed and identical for every status; callers cannot add to it.
  response.headers = {
      {"content-type", std::string(content_type)},
      {"cache-control", "no-cache"},
      {"access-control-allow-origin", "*"},
  };
  response.body = std::move(body);
  return response;
}

}  // namespace kvshell
