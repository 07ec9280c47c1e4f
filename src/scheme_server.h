// The server of the game scheme "kvgame": every request gets its own detached thread, which
// answers it from the active game folder (St::game_dir) or from one of the shell endpoints.
//
// The road of one request:
//   on_game_scheme_request (main thread)  copies path, range and body into a GameRequest and
//                                         starts a thread; it never answers by itself
//   game_request_thread (request thread)  runs serve_game_request
//   serve_game_request                    dispatch on the whole path: an endpoint
//                                         (endpoints.h) or a game file (403 / 404 / the file
//                                         through file_response, the start page with its
//                                         script block); calls the responder exactly once
//
// The server keeps nothing between requests: no cache, no open files, no list of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/framework.h"
#include "state.h"

namespace kvshell {

// What one request hands to its thread. Owns all its fields; nothing refers back to the
// framework's request object.
struct GameRequest {
  // The URI's path, before any "?", exactly as sent: not decoded, not normalised. "/" when
  // the URI has an empty path.
  std::string path;
  // The value of the first "range" header (name compared without case) when each of its
  // bytes is TAB or 0x20..0x7E; nullopt otherwise. An empty value is present and empty.
  std::optional<std::string> range;
  // A copy of the request body for the method "POST" (exactly, upper case); nullopt for every
  // other method.
  std::optional<std::string> body;
  fw::App app;  // the application handle the request came with
  StRef state;  // a reference to the shell state, held for the request
  fw::Responder responder;
};

// The path part of a request address in the page's form ("http://kvgame.localhost/a/b?q"
// gives "/a/b"): the text after the authority up to the first "?" or "#", unchanged; "/" when
// that is empty. A bare path ("/a?q") is taken as it stands.
std::string request_path(std::string_view uri);

// The range value as GameRequest::range describes it, from headers in arrival order.
std::optional<std::string> request_range(
    const std::vector<std::pair<std::string, std::string>>& headers);

// Builds the GameRequest of one scheme request (steps that copy; starts nothing).
GameRequest make_game_request(const fw::App& app, const StRef& state, fw::SchemeRequest request,
                              fw::Responder responder);

// The scheme handler. Main thread; does no blocking work: builds the GameRequest, starts one
// detached thread (default stack size) running game_request_thread, and returns. Never calls
// the responder itself. A thread that cannot be started is a panic.
void on_game_scheme_request(const fw::App& app, const StRef& state, fw::SchemeRequest request,
                            fw::Responder responder);

// The handler to register for the scheme "kvgame"; it keeps `state` for its own life.
fw::SchemeHandler game_scheme_handler(StRef state);

// The body of a request thread: serve_game_request(request).
void game_request_thread(GameRequest request);

// Answers one request and calls its responder exactly once, then releases the request (its
// St reference included). Any thread; takes the St lock only in short sections and never
// together with another shell lock.
void serve_game_request(GameRequest request);

// A response with `status`, `body` and exactly these headers, in order:
// "content-type" `content_type`, "cache-control" "no-cache", "access-control-allow-origin" "*".
fw::SchemeResponse no_cache_response(std::uint16_t status, std::string_view content_type,
                                     std::string body);

}  // namespace kvshell
