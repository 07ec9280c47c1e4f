// Plays the earlier edition while it is still running: a program that holds its LevelDB
// folder and keeps it busy, so that the shell can be made to copy a database in use.
//
//   kv-leveldb-owner write <folder> [<seconds>]
//     Opens (creating) the database with a 64 KiB write buffer and writes records of the page
//     origin "file://" without pause, each under a new key "kvItem<n>" (n from 0) with a value
//     of 100 to 1,100 random letters, and compacts the whole database after every 2,000
//     writes: its log, tables and manifest are replaced all the time, as a busy owner's are.
//   kv-leveldb-owner lock <folder> [<seconds>]
//     Only takes the database's lock, as LevelDB does (a POSIX record lock on "LOCK"), and
//     holds it; nothing in the folder is written.
//
// Prints "ready" on its own line once the database is held (after the first compaction when
// writing). Ends with status 0 when its standard input reaches its end (the test closed it or
// ended) or after <seconds> (default 60); 1 when the library or the lock fails (message on
// standard error); 2 on bad arguments.
#include <fcntl.h>
#include <leveldb/db.h>
#include <leveldb/options.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

// Whether standard input has reached its end, without waiting.
bool input_closed() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::read(STDIN_FILENO, &c, 1) <= 0;
}

void ready() {
  std::puts("ready");
  std::fflush(stdout);
}

int hold_lock(const std::string& folder, Clock::time_point deadline) {
  const int fd = ::open((folder + "/LOCK").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) {
    std::fprintf(stderr, "lock %s/LOCK: %s\n", folder.c_str(), std::strerror(errno));
    return 1;
  }
  ready();
  while (Clock::now() < deadline) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 && input_closed()) break;
  }
  return 0;
}

int write_busily(const std::string& folder, Clock::time_point deadline) {
  leveldb::Options options;
  options.create_if_missing = true;
  options.write_buffer_size = 64 * 1024;
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, folder, &raw);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.ToString().c_str());
    return 1;
  }
  const std::unique_ptr<leveldb::DB> db(raw);
  std::uint32_t random = 1;  // xorshift: values that compress as little as a real save's
  const auto next = [&random] {
    random ^= random << 13;
    random ^= random >> 17;
    random ^= random << 5;
    return random;
  };
  for (long n = 0;; ++n) {
    if (n % 2000 == 0 && n > 0) {
      db->CompactRange(nullptr, nullptr);
      if (n == 2000) ready();
    }
    if (n % 100 == 0 && (Clock::now() >= deadline || input_closed())) break;
    // "_file://", 0x00, then a Latin-1 key; a Latin-1 value.
    std::string key("_file://\0\1kvItem", 16);
    key += std::to_string(n);
    std::string value(1, '\1');
    for (std::uint32_t i = 0, size = 100 + next() % 1000; i < size; ++i) {
      value += static_cast<char>('a' + next() % 26);
    }
    s = db->Put(leveldb::WriteOptions(), key, value);
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", s.ToString().c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (argc < 3 || argc > 4 || (mode != "write" && mode != "lock")) {
    std::fprintf(stderr, "usage: %s write|lock <folder> [<seconds>]\n", argv[0]);
    return 2;
  }
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 60;
  if (seconds <= 0) {
    std::fprintf(stderr, "not a number of seconds: %s\n", argv[3]);
    return 2;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  return mode == "lock" ? hold_lock(argv[2], deadline) : write_busily(argv[2], deadline);
}
