// The manifest reader and writer and the folder verification, each beside the least work that
// the same job needs from the operating system:
//   parse / write of a 20,000-entry manifest  vs  reading the manifest file's bytes
//   read_verified_manifest of a 5,000-file folder  vs  stat() on every listed file
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kvupdate/game_dir.h"
#include "kvupdate/manifest.h"

namespace {

namespace fs = std::filesystem;

// Builds a 64-character lowercase hex string that depends only on i, by stepping a 64-bit value
// with a fixed multiply-and-add for each character; it has the shape of a SHA-256 digest but
// hashes no content.
std::string hex_digest(unsigned i) {
  static const char kHex[] = "0123456789abcdef";
  std::string s(64, '0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (i + 1);
  for (char& c : s) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // Shifting by 60 keeps the top four bits, so the index is always between 0 and 15.
    c = kHex[x >> 60];
  }
  return s;
}

// Spreads count entries over 100 folders; for i = 123 the entry is assets/d23/file_123.png with
// size 123 * 7919 % 5000000 = 974037 and the digest string hex_digest(123).
kv::Manifest make_manifest(unsigned count) {
  kv::Manifest m{"3.2.1", "https://updates.example/kolvastrend/spielen/", {}};
  m.files.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    m.files.push_back({"assets/d" + std::to_string(i % 100) + "/file_" + std::to_string(i) + ".png",
                       (i * 7919ull) % 5000000, hex_digest(i)});
  }
  return m;
}

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "kv-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the string's own buffer, so afterwards tmpl names the folder it
  // created; no benchmark can run without that folder, hence the abort.
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// Reads a whole file with plain POSIX calls and a buffer sized once from fstat, as the floor that
// manifest reading is measured against.
std::string read_bytes(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  ::fstat(fd, &st);
  std::string s(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t used = 0;
  // read may return fewer bytes than asked, so the loop goes on until the buffer is full or read
  // reports end of file or an error.
  while (used < s.size()) {
    const ssize_t n = ::read(fd, s.data() + used, s.size() - used);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return s;
}

// A 20,000-entry manifest on disk.
struct BigManifest {
  // file is built from dir, which works because members initialize in declaration order and dir is
  // declared first.
  BigManifest() : dir(make_temp_dir()), file((dir / "version.json").string()) {
    const kv::Manifest m = make_manifest(20000);
    bytes = kv::write_manifest_json(m);
    std::ofstream(file, std::ios::binary) << bytes;
    // Keeps the in-memory manifest so the write benchmark serializes exactly what is on disk.
    parsed = m;
  }
  ~BigManifest() { fs::remove_all(dir); }
  fs::path dir;
  std::string file, bytes;
  kv::Manifest parsed;
};

// The function-local static builds the fixture on the first call, which each benchmark makes
// before its timed loop, and removes its folder at program exit.
const BigManifest& big() {
  static BigManifest b;
  return b;
}

void BM_ReadManifestBytes(benchmark::State& state) {
  const BigManifest& b = big();
  for (auto _ : state) benchmark::DoNotOptimize(read_bytes(b.file.c_str()));
  // All four manifest benchmarks count the serialized manifest's size as bytes processed, so their
  // throughputs compare directly.
  state.SetBytesProcessed(state.iterations() * b.bytes.size());
}
BENCHMARK(BM_ReadManifestBytes)->Unit(benchmark::kMicrosecond);

void BM_ParseManifest(benchmark::State& state) {
  const BigManifest& b = big();
  for (auto _ : state) benchmark::DoNotOptimize(kv::parse_manifest(b.bytes));
  state.SetBytesProcessed(state.iterations() * b.bytes.size());
}
BENCHMARK(BM_ParseManifest)->Unit(benchmark::kMicrosecond);

void BM_ReadManifest(benchmark::State& state) {  // file read + UTF-8 check + parse
  const BigManifest& b = big();
  for (auto _ : state) benchmark::DoNotOptimize(kv::read_manifest(b.dir));
  state.SetBytesProcessed(state.iterations() * b.bytes.size());
}
BENCHMARK(BM_ReadManifest)->Unit(benchmark::kMicrosecond);

void BM_WriteManifest(benchmark::State& state) {
  const BigManifest& b = big();
  for (auto _ : state) benchmark::DoNotOptimize(kv::write_manifest_json(b.parsed));
  state.SetBytesProcessed(state.iterations() * b.bytes.size());
}
BENCHMARK(BM_WriteManifest)->Unit(benchmark::kMicrosecond);

// A game folder of 5,000 small files in 50 sub-folders, with its manifest.
struct BigFolder {
  // File i holds i % 97 bytes of 'x' (i = 150 gives img/d0/sprite_150.png of 53 bytes, i = 0 an
  // empty file); the manifest records these sizes, but its digests come from hex_digest, not from
  // the content.
  BigFolder() : dir(make_temp_dir()) {
    kv::Manifest m{"1.0.0", std::nullopt, {}};
    for (unsigned i = 0; i < 5000; ++i) {
      const std::string rel = "img/d" + std::to_string(i % 50) + "/sprite_" + std::to_string(i) + ".png";
      fs::create_directories((dir / rel).parent_path());
      const std::string content(i % 97, 'x');
      std::ofstream(dir / rel, std::ios::binary) << content;
      m.files.push_back({rel, content.size(), hex_digest(i)});
      full_paths.push_back((dir / rel).string());
    }
    // The manifest is written last, once every file it lists exists.
    std::ofstream(dir / "version.json", std::ios::binary) << kv::write_manifest_json(m);
  }
  ~BigFolder() { fs::remove_all(dir); }
  fs::path dir;
  std::vector<std::string> full_paths;
};

const BigFolder& folder() {
  static BigFolder f;
  return f;
}

void BM_StatEveryFile(benchmark::State& state) {
  const BigFolder& f = folder();
  for (auto _ : state) {
    std::uint64_t total = 0;
    for (const std::string& p : f.full_paths) {
      struct stat st;
      // The sizes are summed only so the stat calls leave a result to keep; a failed stat adds
      // nothing.
      if (::stat(p.c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * f.full_paths.size());
}
BENCHMARK(BM_StatEveryFile)->Unit(benchmark::kMicrosecond);

void BM_ReadVerifiedManifest(benchmark::State& state) {
  const BigFolder& f = folder();
  for (auto _ : state) {
    std::optional<kv::Manifest> m = kv::read_verified_manifest(f.dir);
    // A folder that fails verification marks the run as an error, so a failure path is never timed
    // as a result.
    if (!m) state.SkipWithError("the folder does not verify");
    benchmark::DoNotOptimize(m);
  }
  // Items are files, 5,000 per iteration, so the per-item time compares with BM_StatEveryFile.
  state.SetItemsProcessed(state.iterations() * f.full_paths.size());
}
BENCHMARK(BM_ReadVerifiedManifest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
