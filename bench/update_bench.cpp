// Update runs against a local HTTP server, beside what the same work costs with stock tools.
//
//   BM_FullUpdate          a 200 MiB game of 500 files into an empty update folder, flushed to
//                          the disk before the swap
//   BM_FullBaseline        the same files fetched by one curl process over one connection
//                          (plus the manifest), then hashed by one `openssl dgst -sha256`
//   BM_FullDurableBaseline the same, then `sync -f` on the downloaded folder
//   BM_IncrementalUpdate   one file of 500 changed: 499 files linked from the update folder, one
//                          download, the flush, and the replaced folder removed
//   BM_IncrementalUpdateCopying  the same with every link refused, so the 499 files are copied
//                          (the fallback, and what every incremental update did before links)
//   BM_CopyTree            `cp -r` of the 200 MiB game folder
//   BM_CopyTreeDurable     the same, then `sync -f` on the copy
//   BM_LinkTreeDurable     `cp -al` of the game folder (folders made, files hard-linked), then
//                          `sync -f` on the copy
//
// The update benchmarks also report the extra disk space a run needs at its peak, which is the
// moment the staging folder is complete and flushed, just before the swap: until then the run
// only adds to the disk, and after it the replaced folder is removed. Two measures, taken there
// by a FolderOps wrapper around the real operations:
//   peak_extra_MiB   the allocated blocks (st_blocks) of the staging folder's folders and of its
//                    files that have no second link, i.e. that share no blocks with the
//                    replaced update folder: exact, and blind to other programs
//   free_drop_MiB    the drop of the file system's free blocks (statvfs) from the run's first
//                    folder operation to that moment: includes metadata (extent and folder
//                    blocks, not the journal), and also whatever other programs wrote meanwhile
// Each is the largest value of the iterations of one repetition.
//
// The server (cpp-httplib on 127.0.0.1, files held in memory) runs in this process for all.
// Each timed step starts with the file system flushed, so no step pays for the writes of the
// one before it.
// bench/update_bench.py runs this program and prints the ratios.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kvupdate/digest.h"
#include "kvupdate/manifest.h"
#include "kvupdate/update_client.h"
#include "kvupdate/update_run.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 500;
constexpr size_t kTotalBytes = 200u << 20;

std::string random_bytes(size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(x >> (8 * k));
  }
  return out;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "update_bench: failed: %s\n", command.c_str());
    std::abort();
  }
}

// The game, the server and the folders, made once for all benchmarks.
class World {
 public:
  static World& get() {
    static World world;
    return world;
  }

  // Offers a new version in which one file differs from the previous version: another file
  // each time, walking through the list in steps of 97.
  void next_version() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++version_;
    auto it = std::next(files_.begin(), (version_ * 97) % kFiles);
    it->second = random_bytes(it->second.size(), 1000 + version_);
    manifest_text_ = kv::write_manifest_json(manifest_locked());
  }

  std::string address() const { return origin_ + "/game/version.json"; }
  const fs::path& root() const { return root_; }
  fs::path update_dir() const { return root_ / "userdata" / "game"; }
  fs::path empty_installed() const { return root_ / "installed"; }
  fs::path copy_source() const { return root_ / "plain-copy-source"; }
  std::string version() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::to_string(version_);
  }
  const std::string& origin() const { return origin_; }
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [path, bytes] : files_) out.push_back(path);
    return out;
  }

  ~World() {
    server_.stop();
    thread_.join();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

 private:
  World() {
    std::string tmpl = (fs::temp_directory_path() / "kv-update-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    fs::create_directories(empty_installed());

    // 20 files of 5 MiB and 480 smaller ones: 200 MiB in all.
    const size_t big = 5u << 20;
    const size_t small_total = kTotalBytes - 20 * big;
    for (int i = 0; i < kFiles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%s/f%03d.bin", i < 20 ? "data" : "assets", i);
      size_t size = i < 20 ? big : small_total / 480 + (i == kFiles - 1 ? small_total % 480 : 0);
      files_[name] = random_bytes(size, static_cast<std::uint64_t>(i));
    }
    manifest_text_ = kv::write_manifest_json(manifest_locked());

    server_.set_tcp_nodelay(true);
    server_.Get("/game/version.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      res.set_content(manifest_text_, "application/json");
    });
    server_.Get(R"(/game/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::shared_ptr<const std::string> body;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = files_.find(req.matches[1].str());
        if (it == files_.end()) {
          res.status = 404;
          return;
        }
        body = std::make_shared<const std::string>(it->second);
      }
      res.set_content_provider(body->size(), "application/octet-stream",
                               [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(body->data() + offset,
                                                   std::min<size_t>(length, 1u << 20));
                               });
    });
    const int port = server_.bind_to_any_port("127.0.0.1");
    if (port <= 0) std::abort();
    origin_ = "http://127.0.0.1:" + std::to_string(port);
    thread_ = std::thread([this] { server_.listen_after_bind(); });

    // The folder `cp -r` copies: the game as an update leaves it.
    for (const auto& [path, bytes] : files_) {
      fs::create_directories((copy_source() / path).parent_path());
      std::ofstream(copy_source() / path, std::ios::binary).write(bytes.data(), bytes.size());
    }
    std::ofstream(copy_source() / "version.json", std::ios::binary) << manifest_text_;
  }

  kv::Manifest manifest_locked() const {
    kv::Manifest m{std::to_string(version_), std::nullopt, {}};
    for (const auto& [path, bytes] : files_) {
      m.files.push_back({path, bytes.size(), kv::sha256_hex(bytes)});
    }
    return m;
  }

  fs::path root_;
  std::mutex mutex_;
  int version_ = 2;
  std::map<std::string, std::string> files_;
  std::string manifest_text_;
  httplib::Server server_;
  std::thread thread_;
  std::string origin_;
};

// The real file operations, measuring the extra space at the flush of the staging folder (see
// the top of this file) with the benchmark's timer paused, and refusing every link when
// `refuse_links` is set.
class SpaceProbeOps final : public kv::FolderOps {
 public:
  SpaceProbeOps(benchmark::State& state, bool refuse_links)
      : state_(state), refuse_links_(refuse_links) {}
  std::uintmax_t peak_extra_bytes = 0;
  std::intmax_t free_drop_bytes = 0;

  kv::Status create_dirs(const fs::path& d) override { return start(), real().create_dirs(d); }
  kv::Status copy_file(const fs::path& a, const fs::path& b) override {
    return start(), real().copy_file(a, b);
  }
  kv::Status link_file(kv::LinkSource& from, std::string_view rel, const fs::path& b) override {
    start();
    if (refuse_links_) return kv::Error{"links refused by the benchmark"};
    return real().link_file(from, rel, b);
  }
  kv::Status write_file(const fs::path& p, std::string_view bytes) override {
    return start(), real().write_file(p, bytes);
  }
  kv::Status rename(const fs::path& a, const fs::path& b) override {
    return start(), real().rename(a, b);
  }
  void remove_all(const fs::path& p) override { start(), real().remove_all(p); }
  bool exists(const fs::path& p) override { return start(), real().exists(p); }
  kv::Status flush_tree(const fs::path& d) override {
    start();
    kv::Status s = real().flush_tree(d);
    state_.PauseTiming();
    free_drop_bytes = free_bytes_at_start_ - free_bytes(d);
    peak_extra_bytes = unshared_bytes(d);
    state_.ResumeTiming();
    return s;
  }
  kv::Status flush_folder(const fs::path& d) override { return start(), real().flush_folder(d); }

 private:
  static kv::FolderOps& real() { return kv::real_folder_ops(); }
  static std::intmax_t free_bytes(const fs::path& p) {
    struct statvfs v {};
    if (::statvfs(p.c_str(), &v) != 0) return 0;
    return static_cast<std::intmax_t>(v.f_bfree) * static_cast<std::intmax_t>(v.f_frsize);
  }
  static std::uintmax_t unshared_bytes(const fs::path& dir) {
    std::uintmax_t total = 0;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) total += static_cast<std::uintmax_t>(st.st_blocks) * 512;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode) || st.st_nlink == 1) {
        total += static_cast<std::uintmax_t>(st.st_blocks) * 512;
      }
    }
    return total;
  }
  void start() {
    if (started_) return;
    started_ = true;
    free_bytes_at_start_ = free_bytes(World::get().root());
  }
  benchmark::State& state_;
  bool refuse_links_;
  bool started_ = false;
  std::intmax_t free_bytes_at_start_ = 0;
};

// The largest peak of the iterations of one benchmark run, reported as its counters.
struct PeakSpace {
  std::uintmax_t extra = 0;
  std::intmax_t free_drop = 0;
  void add(const SpaceProbeOps& ops) {
    extra = std::max(extra, ops.peak_extra_bytes);
    free_drop = std::max(free_drop, ops.free_drop_bytes);
  }
  void report(benchmark::State& state) const {
    state.counters["peak_extra_MiB"] = static_cast<double>(extra) / (1 << 20);
    state.counters["free_drop_MiB"] = static_cast<double>(free_drop) / (1 << 20);
  }
};

kv::UpdateOutcome update_from(const fs::path& active_dir, const std::string& active_version,
                              kv::FolderOps& ops = kv::real_folder_ops()) {
  World& w = World::get();
  kv::UpdateClient client(true);
  return kv::perform_update(
      client,
      kv::UpdateJob{
          w.address(), active_version, active_dir, w.empty_installed(), w.update_dir(), {}},
      ops);
}

// Flushes the benchmark's file system (called untimed), so that a step starts with nothing of
// the step before it left to write.
void settle() { run("sync -f '" + World::get().root().string() + "'"); }

void BM_FullUpdate(benchmark::State& state) {
  World& w = World::get();
  PeakSpace peak;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(w.update_dir());
    settle();
    SpaceProbeOps ops(state, false);
    state.ResumeTiming();
    kv::UpdateOutcome out = update_from(w.empty_installed(), "0", ops);
    if (out.kind != kv::UpdateOutcome::Kind::kUpdateLoaded) state.SkipWithError(out.text.c_str());
    peak.add(ops);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
  peak.report(state);
}

void full_baseline(benchmark::State& state, bool durable) {
  World& w = World::get();
  const fs::path out = w.root() / "curl-out";
  const fs::path config = w.root() / "curl.cfg";
  std::string hash_args;
  {
    std::ofstream cfg(config);
    cfg << "url = \"" << w.address() << "?t=1\"\noutput = \"" << (out / "version.json").string()
        << "\"\n";
    for (const std::string& path : w.paths()) {
      cfg << "url = \"" << w.origin() << "/game/" << path << "\"\noutput = \""
          << (out / path).string() << "\"\n";
      hash_args += " '" + (out / path).string() + "'";
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    settle();
    state.ResumeTiming();
    run("curl -s -f --create-dirs --no-progress-meter -K '" + config.string() + "'");
    run("openssl dgst -sha256" + hash_args + " >/dev/null");
    if (durable) run("sync -f '" + out.string() + "'");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

void BM_FullBaseline(benchmark::State& state) { full_baseline(state, false); }
void BM_FullDurableBaseline(benchmark::State& state) { full_baseline(state, true); }

void incremental_update(benchmark::State& state, bool refuse_links) {
  World& w = World::get();
  // Start from a complete update folder of the current version.
  fs::remove_all(w.update_dir());
  if (update_from(w.empty_installed(), "0").kind != kv::UpdateOutcome::Kind::kUpdateLoaded) {
    state.SkipWithError("the first full update failed");
    return;
  }
  PeakSpace peak;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string active_version = w.version();
    w.next_version();
    settle();
    SpaceProbeOps ops(state, refuse_links);
    state.ResumeTiming();
    kv::UpdateOutcome out = update_from(w.update_dir(), active_version, ops);
    if (out.kind != kv::UpdateOutcome::Kind::kUpdateLoaded) state.SkipWithError(out.text.c_str());
    peak.add(ops);
  }
  peak.report(state);
}

void BM_IncrementalUpdate(benchmark::State& state) { incremental_update(state, false); }
void BM_IncrementalUpdateCopying(benchmark::State& state) { incremental_update(state, true); }

// `cp` with `flags` of the game folder as an update leaves it, then `sync -f` when durable.
void copy_tree(benchmark::State& state, const char* flags, bool durable) {
  World& w = World::get();
  const fs::path dest = w.root() / "plain-copy";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    settle();
    state.ResumeTiming();
    run(std::string("cp ") + flags + " '" + w.copy_source().string() + "' '" + dest.string() + "'");
    if (durable) run("sync -f '" + dest.string() + "'");
  }
}

void BM_CopyTree(benchmark::State& state) { copy_tree(state, "-r", false); }
void BM_CopyTreeDurable(benchmark::State& state) { copy_tree(state, "-r", true); }
void BM_LinkTreeDurable(benchmark::State& state) { copy_tree(state, "-al", true); }

// Paired order: each update beside its yardstick.
BENCHMARK(BM_FullBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FullDurableBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FullUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CopyTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CopyTreeDurable)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_IncrementalUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LinkTreeDurable)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_IncrementalUpdateCopying)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
