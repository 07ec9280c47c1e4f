// Many concurrent requests on the headless backend while the active game folder switches
// between two complete folders: every answer must be one folder's whole file, or the right
// range of it, never a mix. Built and run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "content.h"
#include "framework/headless.h"
#include "scheme_server.h"
#include "scheme_test_support.h"

namespace kvshell {
namespace {

using namespace std::chrono_literals;
using test_support::header;
using test_support::TempDir;
using test_support::write_file;

// 2000 requests in total, with never more than 64 waiting on an answer.
constexpr int kRequests = 2000;
constexpr std::size_t kInFlight = 64;
constexpr int kFiles = 8;

// Deterministic content that differs between the folders at every byte position.
std::string file_content(char folder, int index, std::size_t size) {
  std::string s(size, '\0');
  std::uint32_t x =
      static_cast<std::uint32_t>(index * 2654435761u) ^ static_cast<unsigned char>(folder);
  for (std::size_t i = 0; i < size; ++i) {
    // A 32-bit linear congruential step; only its top seven bits become the byte.
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>((x >> 24) & 0x7F);
    if (folder == 'B') s[i] = static_cast<char>(s[i] | 0x80);  // disjoint byte sets
  }
  return s;
}

struct Folder {
  std::filesystem::path path;
  std::vector<std::string> files;  // f<i>.bin
  std::string page;                // index.html
};

Folder make_folder(const std::filesystem::path& path, char letter) {
  // Both pages have 3000 filler letters and are the same length, which the start-page check relies
  // on.
  Folder f{path, {}, "<html><head>" + std::string(3000, letter) + "</html>"};
  write_file(path / "index.html", f.page);
  write_file(path / "turn.json", std::string("{\"folder\":\"") + letter + "\"}");
  for (int i = 0; i < kFiles; ++i) {
    // Sizes run 1024, 3584, 6144 … up to 18944 bytes for f7, so the ranges below are satisfiable
    // for some files and not for others.
    f.files.push_back(file_content(letter, i, 1024 + 2560 * static_cast<std::size_t>(i)));
    write_file(path / ("f" + std::to_string(i) + ".bin"), f.files.back());
  }
  return f;
}

struct Expectation {
  enum Kind { kStatus, kStartPage, kWhole, kRange } kind;
  int file = 0;
  std::optional<std::string> range;
};

// "bytes=999999-" starts past every file and gives 416; "bytes=5000-5999" is 416 for f0 and f1
// (1024 and 3584 bytes) and 206 from f2 up.
const char* kRanges[] = {"bytes=0-99",      "bytes=100-",    "bytes=-500",
                         "bytes=5000-5999", "bytes=999999-", "bytes=0-0"};

TEST(SchemeServerStress, ConcurrentRequestsWhileTheGameFolderSwitches) {
  TempDir dir;
  const Folder a = make_folder(dir.path() / "a", 'A');
  const Folder b = make_folder(dir.path() / "b", 'B');
  // Serving starts from folder a.
  StRef st = test_support::make_state(a.path);
  st->pending_update = "9.0";

  auto driver = std::make_shared<fw::HeadlessDriver>();
  fw::Builder builder(fw::make_headless_backend(driver));
  builder.register_async_scheme("kvgame", game_scheme_handler(st));
  fw::Config config;
  config.identifier = "test.kolvastrend.stress";
  auto app = builder.build(std::move(config), {"prog"});
  ASSERT_TRUE(app.ok()) << app.message();

  std::atomic<bool> stop{false};
  std::atomic<int> switches{0};
  // The folder is flipped under the same mutex the server reads it with, about every 50
  // microseconds, until the requests are done.
  std::thread switcher([&] {
    while (!stop.load()) {
      {
        std::lock_guard<std::mutex> lock(st->mutex);
        st->game_dir = st->game_dir == a.path ? b.path : a.path;
      }
      switches.fetch_add(1);
      std::this_thread::sleep_for(50us);
    }
  });

  int from_a = 0, from_b = 0, start_pages = 0, toasts = 0;
  auto check = [&](const Expectation& e, const fw::SchemeResponse& r) {
    switch (e.kind) {
      case Expectation::kStatus:
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body.starts_with("{\"error\":\"\",\"game\":\"0\",")) << r.body;
        return;
      case Expectation::kStartPage: {
        ++start_pages;
        ASSERT_EQ(r.status, 200);
        ASSERT_GT(r.body.size(), a.page.size());
        // The pages of both folders are equally long, so the extra length is the block, whichever
        // folder answered.
        const std::size_t block_size = r.body.size() - a.page.size();
        // The block follows "<html><head>", which is 12 characters long.
        const std::string block = r.body.substr(12, block_size);
        EXPECT_TRUE(block.starts_with("<script>") && block.ends_with("</script>"));
        const std::string page = r.body.substr(0, 12) + r.body.substr(12 + block_size);
        EXPECT_TRUE(page == a.page || page == b.page) << "a torn start page";
        // Counted over all rounds; only one start page in the whole run may carry the toast.
        toasts += block.find("KV_UPDATED") != std::string::npos;
        return;
      }
      case Expectation::kWhole: {
        ASSERT_EQ(r.status, 200);
        const bool is_a = r.body == a.files[e.file];
        const bool is_b = r.body == b.files[e.file];
        EXPECT_TRUE(is_a || is_b) << "file " << e.file << " torn or wrong";
        from_a += is_a;
        from_b += is_b;
        return;
      }
      case Expectation::kRange: {
        const std::string& fa = a.files[e.file];
        // The expected range is worked out from folder a's size. Folder b's file has the same
        // size, so one expectation fits either answer.
        const ByteRange want = resolve_byte_range(e.range, fa.size());
        if (want.kind == ByteRange::Kind::kUnsatisfiable) {
          EXPECT_EQ(r.status, 416);
          EXPECT_EQ(header(r, "content-range"), "bytes */" + std::to_string(fa.size()));
          return;
        }
        ASSERT_EQ(r.status, 206);
        // Ranges are inclusive: "bytes=0-99" gives first 0, last 99, n 100.
        const std::size_t n = want.last - want.first + 1;
        EXPECT_EQ(header(r, "content-range"), "bytes " + std::to_string(want.first) + "-" +
                                                  std::to_string(want.last) + "/" +
                                                  std::to_string(fa.size()));
        // The slice must come from one folder alone; a mix of bytes from both matches neither.
        EXPECT_TRUE(r.body == fa.substr(want.first, n) ||
                    r.body == b.files[e.file].substr(want.first, n))
            << "range of file " << e.file << " torn or wrong";
        return;
      }
    }
  };

  std::deque<std::pair<Expectation, std::future<fw::Result<fw::SchemeResponse>>>> in_flight;
  auto settle_one = [&] {
    // The oldest request is settled first; the queue keeps answers in the order they were sent.
    auto [e, future] = std::move(in_flight.front());
    in_flight.pop_front();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready) << "no answer in time";
    auto r = future.get();
    ASSERT_TRUE(r.ok()) << r.message();
    check(e, r.value());
  };

  for (int i = 0; i < kRequests; ++i) {
    Expectation e{};
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    // Out of each eight requests: one status, one start page, three whole files and three ranges.
    // Because kFiles is also 8, whole-file requests only ask for f2, f3 and f4.
    switch (i % 8) {
      case 0:
        e.kind = Expectation::kStatus;
        path = "/__kv/status";
        break;
      case 1:
        e.kind = Expectation::kStartPage;
        path = "/";
        break;
      case 2:
      case 3:
      case 4:
        e.kind = Expectation::kWhole;
        e.file = i % kFiles;
        path = "/f" + std::to_string(e.file) + ".bin";
        break;
      default:
        e.kind = Expectation::kRange;
        // The file cycles every eight requests and the range cycles every six, so files and ranges
        // mix.
        e.file = (i / 8) % kFiles;
        e.range = kRanges[i % 6];
        path = "/f" + std::to_string(e.file) + ".bin";
        headers.emplace_back("Range", *e.range);
        break;
    }
    in_flight.emplace_back(
        e, driver->request_async("kvgame", "GET", "http://kvgame.localhost" + path, headers));
    // Settling one request whenever 64 are waiting keeps the load bounded without stopping it.
    if (in_flight.size() >= kInFlight) settle_one();
    // A fatal failure inside settle_one returns only from the lambda, so the loop checks for it
    // and stops here.
    if (HasFatalFailure()) break;
  }
  while (!in_flight.empty() && !HasFatalFailure()) settle_one();
  stop.store(true);
  switcher.join();

  // Every eighth request is a start page: 2000 / 8 = 250.
  EXPECT_EQ(start_pages, kRequests / 8);
  EXPECT_EQ(toasts, 1);
  // The folder must have switched more than ten times during the run for the test to mean
  // anything.
  EXPECT_GT(switches.load(), 10);
  // Both folders were served while the switch went on.
  EXPECT_GT(from_a, 0);
  EXPECT_GT(from_b, 0);
}

}  // namespace
}  // namespace kvshell
