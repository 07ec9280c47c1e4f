// The manifest reader is a small purpose-built JSON reader rather than a general JSON library:
// it must refuse exactly what the format refuses (duplicate required keys, sizes that are not
// plain unsigned integers, unpaired surrogates in kept strings) while accepting extra values
// that a strict general reader refuses (a lone surrogate escape or a non-UTF-8 byte inside an
// ignored string), and it runs in one pass without building a document tree. Nothing in it
// recurses: the manifest has a fixed depth, and ignored values of any depth are skipped with a
// heap-allocated stack of open brackets.
#include "kvupdate/manifest.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kvupdate/utf8.h"

namespace kv {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Nonzero when one of the eight bytes of `w` is '"', '\\', a control character, or (when
// `stop_high`) a byte of 0x80 or more. May flag a byte next to a true hit as well; callers
// only use it to leave the word-at-a-time loop.
inline std::uint64_t special_bytes(std::uint64_t w, bool stop_high) {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  std::uint64_t m = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                    ((w - kOnes * 0x20) & ~w);
  m &= kHighs;
  if (stop_high) m |= w & kHighs;
  return m;
}

inline bool is_plain(unsigned char c, bool stop_high) {
  return c >= 0x20 && c != '"' && c != '\\' && (!stop_high || c < 0x80);
}

// Key comparison with a literal, without a call to strlen or memcmp.
template <std::size_t N>
inline bool is(const std::string& key, const char (&literal)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), literal, N - 1) == 0;
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  explicit Reader(std::string_view in) : p_(in.data()), e_(in.data() + in.size()) {}

  std::optional<Manifest> run() {
    Manifest m;
    ws();
    if (p_ == e_) return std::nullopt;
    bool ok = false;
    if (*p_ == '{') {
      ok = manifest_object(m);
    } else if (*p_ == '[') {
      ok = manifest_array(m);
    }
    if (!ok) return std::nullopt;
    ws();
    if (p_ != e_) return std::nullopt;
    return m;
  }

 private:
  void ws() {
    while (p_ < e_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // Skips white space, then consumes `c` when it comes next.
  bool eat(char c) {
    ws();
    if (p_ < e_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // Skips white space and tells whether `c` comes next, without consuming it.
  bool at(char c) {
    ws();
    return p_ < e_ && *p_ == c;
  }

  const char* skip_plain(const char* p, bool stop_high) const {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x1F);
    while (e_ - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
      // Signed, every byte of 0x80 or more is below 0x20 as well.
      hit = _mm_or_si128(hit, stop_high ? _mm_cmplt_epi8(v, _mm_set1_epi8(0x20))
                                        : _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v));
      const int mask = _mm_movemask_epi8(hit);
      if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
      p += 16;
    }
#endif
    while (e_ - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (special_bytes(w, stop_high)) break;
      p += 8;
    }
    while (p < e_ && is_plain(static_cast<unsigned char>(*p), stop_high)) ++p;
    return p;
  }

  // Four hexadecimal digits after "\u".
  bool hex4(char32_t& out) {
    if (e_ - p_ < 4) return false;
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(p_[i]);
      if (h < 0) return false;
      v = v * 16 + static_cast<char32_t>(h);
    }
    p_ += 4;
    out = v;
    return true;
  }

  // A string whose decoded text is kept (or compared): escapes decoded, the result valid
  // UTF-8. Expects the opening quote next (after white space).
  bool string(std::string& out) {
    out.clear();
    if (!eat('"')) return false;
    while (true) {
      const char* run_end = skip_plain(p_, true);
      out.append(p_, static_cast<std::size_t>(run_end - p_));
      p_ = run_end;
      if (p_ == e_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!escape(out)) return false;
      } else if (c >= 0x80) {
        const std::size_t len = utf8::sequence_length(std::string_view(p_, e_ - p_));
        if (len == 0) return false;
        out.append(p_, len);
        p_ += len;
      } else {
        return false;  // raw control character
      }
    }
  }

  // The escape after a backslash, decoded into `out`.
  bool escape(std::string& out) {
    if (p_ == e_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    char32_t cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate without its high one
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char32_t low;
      if (e_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::append(out, cp);
    return true;
  }

  // A string inside an ignored value: only its JSON form is checked. Expects the opening
  // quote next.
  bool skip_string() {
    ++p_;
    while (true) {
      p_ = skip_plain(p_, false);
      if (p_ == e_) return false;
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') return false;  // raw control character
      if (p_ == e_) return false;
      const char x = *p_++;
      if (x == 'u') {
        char32_t ignored;
        if (!hex4(ignored)) return false;
      } else if (!std::strchr("\"\\/bfnrt", x) || x == '\0') {
        return false;
      }
    }
  }

  bool digits() {
    const char* start = p_;
    while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  // A JSON number inside an ignored value.
  bool skip_number() {
    if (*p_ == '-') ++p_;
    if (p_ == e_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ < e_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < e_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(e_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  // The ": value" of an object member inside an ignored value is handled by the caller.
  bool skip_key() { return at('"') && skip_string() && eat(':'); }

  // One well-formed JSON value of any type and depth, not kept. Iterative: the open brackets
  // live in `open_`, so the depth is bounded by memory, not by the stack.
  bool skip_value() {
    open_.clear();
    while (true) {
      // A value starts here.
      ws();
      if (p_ == e_) return false;
      bool closed_value = true;
      switch (*p_) {
        case '{':
          ++p_;
          if (eat('}')) break;
          if (!skip_key()) return false;
          open_.push_back('{');
          closed_value = false;
          break;
        case '[':
          ++p_;
          if (eat(']')) break;
          open_.push_back('[');
          closed_value = false;
          break;
        case '"':
          if (!skip_string()) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return false;
          if (!skip_number()) return false;
      }
      if (!closed_value) continue;
      // After a complete value: close brackets or move to the next element.
      while (true) {
        if (open_.empty()) return true;
        ws();
        if (p_ == e_) return false;
        const char c = *p_++;
        const char top = open_.back();
        if (c == ',') {
          if (top == '{' && !skip_key()) return false;
          break;
        }
        if ((top == '{' && c == '}') || (top == '[' && c == ']')) {
          open_.pop_back();
          continue;
        }
        return false;
      }
    }
  }

  // A size: a JSON integer from 0 to 2^64-1 without sign, fraction or exponent.
  bool size(std::uint64_t& out) {
    ws();
    if (p_ == e_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
      out = 0;
    } else {
      const auto [end, ec] = std::from_chars(p_, e_, out);
      if (ec != std::errc()) return false;  // out of range
      p_ = end;
    }
    return p_ == e_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E' && (*p_ < '0' || *p_ > '9'));
  }

  // Walks the members of an object whose opening brace is next. `member` is called with the
  // decoded key once the colon is consumed and must consume the value.
  template <class F>
  bool members(F&& member) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    do {
      if (!string(key_) || !eat(':') || !member(key_)) return false;
    } while (eat(','));
    return eat('}');
  }

  bool entry(FileEntry& f) {
    if (at('[')) {
      ++p_;
      return string(f.path) && eat(',') && size(f.size) && eat(',') && string(f.sha256) &&
             eat(']');
    }
    bool path = false, sz = false, sha = false;
    const bool ok = members([&](const std::string& k) {
      if (is(k, "path")) return !std::exchange(path, true) && string(f.path);
      if (is(k, "size")) return !std::exchange(sz, true) && size(f.size);
      if (is(k, "sha256")) return !std::exchange(sha, true) && string(f.sha256);
      return skip_value();
    });
    return ok && path && sz && sha;
  }

  bool files(std::vector<FileEntry>& out) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    do {
      out.emplace_back();
      if (!entry(out.back())) return false;
    } while (eat(','));
    return eat(']');
  }

  bool base(std::optional<std::string>& out) {
    if (at('n')) {
      out.reset();
      return literal("null");
    }
    out.emplace();
    return string(*out);
  }

  bool manifest_object(Manifest& m) {
    bool version = false, has_base = false, has_files = false;
    const bool ok = members([&](const std::string& k) {
      if (is(k, "version")) return !std::exchange(version, true) && string(m.version);
      if (is(k, "base")) return !std::exchange(has_base, true) && base(m.base);
      if (is(k, "files")) return !std::exchange(has_files, true) && files(m.files);
      return skip_value();
    });
    return ok && version && has_files;
  }

  bool manifest_array(Manifest& m) {
    ++p_;
    return string(m.version) && eat(',') && base(m.base) && eat(',') && files(m.files) &&
           eat(']');
  }

  const char* p_;
  const char* e_;
  std::string key_;
  std::string open_;
};

// Bytes that a written JSON string escapes.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Index of the first byte of `s` at or after `i` that needs an escape, or s.size().
std::size_t next_escape(std::string_view s, std::size_t i) {
  while (s.size() - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (special_bytes(w, false)) break;
    i += 8;
  }
  while (i < s.size() && !needs_escape(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

}  // namespace

std::optional<Manifest> parse_manifest(std::string_view bytes) {
  try {
    return Reader(bytes).run();
  } catch (...) {
    // Only allocation can throw here; a manifest that cannot be held is refused.
    return std::nullopt;
  }
}

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (true) {
    const std::size_t stop = next_escape(s, i);
    out.append(s.data() + i, stop - i);
    if (stop == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[stop]);
    i = stop + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.push_back('"');
}

std::string write_manifest_json(const Manifest& manifest) {
  std::string out;
  std::size_t estimate = 64 + manifest.version.size();
  if (manifest.base) estimate += manifest.base->size() + 10;
  for (const FileEntry& f : manifest.files) estimate += 48 + f.path.size() + f.sha256.size();
  out.reserve(estimate);
  out.append("{\"version\":");
  append_json_string(out, manifest.version);
  if (manifest.base) {
    out.append(",\"base\":");
    append_json_string(out, *manifest.base);
  }
  out.append(",\"files\":[");
  bool first = true;
  for (const FileEntry& f : manifest.files) {
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"path\":");
    append_json_string(out, f.path);
    out.append(",\"size\":");
    char digits[24];
    const auto res = std::to_chars(digits, digits + sizeof digits, f.size);
    out.append(digits, res.ptr);
    out.append(",\"sha256\":");
    append_json_string(out, f.sha256);
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

}  // namespace kv
