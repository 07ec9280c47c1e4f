// Test support for the game scheme server: game state records and responders that record what
// they were given, beside the generic helpers of kvtest/support.h (temporary folders, whole-file
// reads and writes). Header only; included by the scheme server's tests and benchmark.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/framework.h"
#include "kvtest/support.h"
#include "scheme_server.h"
#include "state.h"

namespace kvshell::test_support {

using kvtest::read_file;
using kvtest::TempDir;
using kvtest::write_file;

inline StRef make_state(const std::filesystem::path& game_dir) {
  auto st = std::make_shared<St>();
  st->game_dir = game_dir;
  st->installed_dir = game_dir;
  st->game_version = "0";
  return st;
}

// Collects the answers of responders made by responder(); thread-safe.
class Answers {
 public:
  fw::Responder responder() {
    return fw::Responder([this](fw::SchemeResponse r) {
      std::lock_guard<std::mutex> lock(mutex_);
      answers_.push_back(std::move(r));
      cv_.notify_all();
    });
  }
  // Waits until `count` answers have arrived; false on timeout.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return answers_.size() >= count; });
  }
  std::vector<fw::SchemeResponse> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(answers_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<fw::SchemeResponse> answers_;
};

// A request as the handler would have built it; the application handle is a null one (none
// of the served paths reaches the application).
inline GameRequest game_request(const StRef& st, std::string path, fw::Responder responder,
                                std::optional<std::string> range = std::nullopt,
                                std::optional<std::string> body = std::nullopt) {
  return GameRequest{std::move(path),     std::move(range), std::move(body), fw::App(nullptr), st,
                     std::move(responder)};
}

// Serves one request on the calling thread and returns its answer (a request that was never
// answered shows as the responder's own 500).
inline fw::SchemeResponse serve(const StRef& st, std::string path,
                                std::optional<std::string> range = std::nullopt,
                                std::optional<std::string> body = std::nullopt) {
  std::vector<fw::SchemeResponse> got;
  serve_game_request(game_request(st, std::move(path), fw::Responder([&](fw::SchemeResponse r) {
                                    got.push_back(std::move(r));
                                  }),
                                  std::move(range), std::move(body)));
  if (got.size() != 1) fw::panic("serve_game_request did not answer exactly once");
  return std::move(got.front());
}

inline std::optional<std::string> header(const fw::SchemeResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

}  // namespace kvshell::test_support
