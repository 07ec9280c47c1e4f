/*
 * Tests print_log_line by pointing descriptor 2 at a temporary file through StderrTo, running the
 * call inside capture, and comparing the bytes read back. The cases cover the line format, bytes
 * that are not UTF-8, whole lines from many threads, and a standard error that is a broken pipe or
 * closed.
 */
#include "kvupdate/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace kv {
namespace {

// Points standard error at `fd` for the life of the object.
class StderrTo {
 public:
  // saved_ keeps a duplicate of the old descriptor 2 so the destructor can restore it after dup2
  // replaces it.
  explicit StderrTo(int fd) : saved_(::dup(2)) { ::dup2(fd, 2); }
  ~StderrTo() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

std::string capture(const std::function<void()>& body) {
  char path[] = "/tmp/kv-log-XXXXXX";
  const int fd = ::mkstemp(path);
  {
    // The inner scope ends the redirect before fd is closed and the file is read.
    StderrTo redirect(fd);
    body();
  }
  ::close(fd);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  ::unlink(path);
  return ss.str();
}

TEST(PrintLogLine, FormatsOneLine) {
  EXPECT_EQ(capture([] { print_log_line("Start mit /x 1.0.0"); }), "[update] Start mit /x 1.0.0\n");
  EXPECT_EQ(capture([] { print_log_line(""); }), "[update] \n");
  EXPECT_EQ(capture([] { print_log_line("Update unvollst\xc3\xa4ndig"); }),
            "[update] Update unvollst\xc3\xa4ndig\n");
  // Bytes that are not UTF-8 (a path, say) are shown as U+FFFD.
  EXPECT_EQ(capture([] { print_log_line("/p/\xff/x"); }), "[update] /p/\xef\xbf\xbd/x\n");
}

TEST(PrintLogLine, LinesOfThreadsNeverMix) {
  constexpr int kThreads = 8, kLines = 200;
  const std::string out = capture([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Each thread writes its own letter, so a torn or interleaved write shows up as mixed
        // letters.
        const std::string body(3000, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) print_log_line(body);
      });
    }
    for (std::thread& th : threads) th.join();
  });
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // 9 is the length of the "[update] " prefix, so a whole line is 9 + 3000 = 3009 bytes.
    ASSERT_EQ(line.size(), 9u + 3000u) << "line " << count;
    ASSERT_EQ(line.substr(0, 9), "[update] ") << "line " << count;
    ASSERT_EQ(line.find_first_not_of(line[9], 9), std::string::npos) << "line " << count;
  }
  // 8 threads times 200 lines gives 1600 lines.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(PrintLogLine, ClosedStandardErrorIsIgnored) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);  // nobody reads: a write raises SIGPIPE unless it is kept away
  // The previous disposition must be the default, under which a delivered SIGPIPE ends the
  // process.
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  {
    StderrTo redirect(p[1]);
    print_log_line("dropped");
  }
  ::close(p[1]);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "no SIGPIPE left pending";

  const int saved = ::dup(2);
  ::close(2);  // no standard error at all
  // With descriptor 2 closed, the call must still return.
  print_log_line("dropped too");
  ::dup2(saved, 2);
  ::close(saved);
}

}  // namespace
}  // namespace kv
