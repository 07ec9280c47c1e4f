#include "kvupdate/log.h"

#include <mutex>
#include <string>

#include "kvupdate/utf8.h"
#include "platform.h"

namespace kv {

void print_log_line(std::string_view message) {
  static std::mutex lock;
  // Messages may carry path bytes that are not UTF-8; the line on standard error is UTF-8.
  std::string line = "[update] ";
  line += utf8::to_valid(message);
  line += '\n';
  const std::lock_guard<std::mutex> hold(lock);
  platform::write_stderr(line);
}

}  // namespace kv
