#include "kvupdate/env.h"

#include <glib.h>

#include <cstdlib>

#include "kvupdate/utf8.h"
#include "platform.h"
#include "store_path.h"

namespace kv {

std::optional<std::string> read_env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

bool is_store_executable_path(std::string_view path) {
  const std::string text = utf8::to_valid(path);
  // Lower-case character by character with GLib's locale-independent mapping. g_utf8_strdown
  // would follow a Turkish locale and turn "I" into a dotless "ı". The one character whose full
  // lower-case mapping differs from the simple one is U+0130, which becomes "i" + U+0307.
  std::string lower;
  lower.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const gunichar c = g_utf8_get_char(text.data() + i);  // NUL bytes decode as U+0000
    i += utf8::sequence_length(std::string_view(text).substr(i));
    if (c == 0x130) {
      lower.append("i\xcc\x87");
    } else {
      utf8::append(lower, g_unichar_tolower(c));
    }
  }
  return lower.find("\\windowsapps\\") != std::string::npos;
}

bool is_store_install() {
  if (read_env_var("KV_STORE") == "1") return true;
  const std::optional<std::string> exe = platform::executable_path();
  return exe && is_store_executable_path(*exe);
}

}  // namespace kv
