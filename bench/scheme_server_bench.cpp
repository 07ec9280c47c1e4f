// The game scheme server on the headless backend, beside the least work the same answers
// need: reading the same 20 KiB files whole on the calling thread.
//   BM_SchemeServer  64 requests in flight, each with its own request thread, whole-file
//                    answers; requests per second and the latency of each request from its
//                    hand-over to the backend until its responder was called (p50, p99)
//   BM_ReadWhole     one read_whole_file after the other; reads per second, p50, p99
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "framework/headless.h"
#include "scheme_server.h"
#include "scheme_test_support.h"
#include "whole_file.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFiles = 64;
constexpr std::size_t kFileSize = 20 * 1024;
constexpr std::size_t kInFlight = 64;

struct GameFiles {
  kvshell::test_support::TempDir dir;
  GameFiles() {
    for (int i = 0; i < kFiles; ++i) {
      kvshell::test_support::write_file(dir.path() / ("f" + std::to_string(i) + ".bin"),
                                        std::string(kFileSize, static_cast<char>('a' + i % 26)));
    }
  }
};

GameFiles& files() {
  static GameFiles f;
  return f;
}

void report_latency(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// Limits the requests in flight; released from the request threads.
class Window {
 public:
  void acquire() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return busy_ < kInFlight; });
    ++busy_;
  }
  void release() {
    std::lock_guard<std::mutex> lock(m_);
    --busy_;
    cv_.notify_all();
  }
  void drain() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return busy_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t busy_ = 0;
};

void BM_SchemeServer(benchmark::State& state) {
  kvshell::StRef st = kvshell::test_support::make_state(files().dir.path());
  auto driver = std::make_shared<fw::HeadlessDriver>();
  fw::Builder builder(fw::make_headless_backend(driver));

  Window window;
  std::vector<Clock::time_point> issued;
  std::vector<double> latency_us;
  std::atomic<std::size_t> failures{0};
  issued.reserve(1 << 20);
  latency_us.resize(1 << 20);
  // The real handler, with each responder wrapped to note when it was called; the request
  // number travels in the query, which the server ignores.
  fw::SchemeHandler serve = kvshell::game_scheme_handler(st);
  builder.register_async_scheme(
      "kvgame", [&](const fw::App& app, fw::SchemeRequest request, fw::Responder responder) {
        const std::size_t n = std::stoul(request.uri.substr(request.uri.find("?n=") + 3));
        const Clock::time_point start = issued[n];
        auto inner = std::make_shared<fw::Responder>(std::move(responder));
        fw::Responder timed([&, n, start, inner](fw::SchemeResponse r) {
          latency_us[n] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
          if (r.status != 200 || r.body.size() != kFileSize) failures.fetch_add(1);
          inner->respond(std::move(r));
          window.release();
        });
        serve(app, std::move(request), std::move(timed));
      });
  fw::Config config;
  config.identifier = "bench.kolvastrend.scheme";
  auto app = builder.build(std::move(config), {"bench"});
  if (!app.ok()) {
    state.SkipWithError(app.message().c_str());
    return;
  }

  std::size_t n = 0;
  for (auto _ : state) {
    if (n == latency_us.size()) break;
    window.acquire();
    issued.push_back(Clock::now());
    // The answer is read from the timed responder; the driver's future is not needed.
    (void)driver->request_async(
        "kvgame", "GET",
        "http://kvgame.localhost/f" + std::to_string(n % kFiles) + ".bin?n=" + std::to_string(n));
    ++n;
  }
  window.drain();
  if (failures.load() != 0) state.SkipWithError("a request was not answered with its file");
  latency_us.resize(n);
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.SetBytesProcessed(static_cast<std::int64_t>(n * kFileSize));
  report_latency(state, latency_us);
}
BENCHMARK(BM_SchemeServer)->UseRealTime()->MinTime(2.0);

void BM_ReadWhole(benchmark::State& state) {
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(files().dir.path() / ("f" + std::to_string(i) + ".bin"));
  }
  std::vector<double> latency_us;
  latency_us.reserve(1 << 22);
  std::size_t n = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    std::optional<std::string> bytes = kvshell::read_whole_file(paths[n % kFiles]);
    benchmark::DoNotOptimize(bytes);
    latency_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!bytes || bytes->size() != kFileSize) {
      state.SkipWithError("read failed");
      break;
    }
    ++n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.SetBytesProcessed(static_cast<std::int64_t>(n * kFileSize));
  report_latency(state, latency_us);
}
BENCHMARK(BM_ReadWhole)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
