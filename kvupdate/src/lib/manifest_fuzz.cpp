// libFuzzer target for the manifest reader and writer.
//  - Whatever parse_manifest accepts is written, read back equal, and written again identically.
//  - A second reader built on nlohmann/json's SAX interface serves as a reference: what it
//    accepts must be accepted with the same record. The reference is stricter in one known way
//    (it refuses non-UTF-8 bytes and lone surrogate escapes even inside ignored values), so a
//    manifest that only ours accepts must contain such bytes or escapes.
//  - No input may crash the reader or let an exception escape it (ASan and UBSan watch).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kvupdate/manifest.h"

namespace {

using Json = nlohmann::json;

class Reference final : public nlohmann::json_sax<Json> {
 public:
  kv::Manifest m;

  bool complete() const { return level_ == kDone; }

  bool null() override { return scalar(kNull); }
  bool boolean(bool) override { return scalar(kOther); }
  bool number_integer(number_integer_t) override { return scalar(kOther); }
  bool number_unsigned(number_unsigned_t v) override {
    size_value_ = v;
    return scalar(kSize);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(kOther); }
  bool string(string_t& s) override {
    string_value_ = s;
    return scalar(kString);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    key_ = k;
    if (level_ == kTop) {
      bool* seen = k == "version" ? &seen_version_ : k == "base" ? &seen_base_
                   : k == "files" ? &seen_files_ : nullptr;
      if (seen && std::exchange(*seen, true)) return false;
    } else if (level_ == kEntry) {
      bool* seen = k == "path" ? &seen_path_ : k == "size" ? &seen_size_
                   : k == "sha256" ? &seen_sha_ : nullptr;
      if (seen && std::exchange(*seen, true)) return false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum Level { kStart, kTop, kFiles, kEntry, kDone };
  enum Kind { kNull, kString, kSize, kOther, kObject, kArray };

  // The field that the next value of the current container fills: 0..2 in field order, or -1
  // for an ignored value.
  int slot() const {
    if (level_ == kTop) {
      if (top_is_object_) return key_ == "version" ? 0 : key_ == "base" ? 1 : key_ == "files" ? 2 : -1;
      return index_[kTop] <= 2 ? index_[kTop] : 3;
    }
    if (entry_is_object_) return key_ == "path" ? 0 : key_ == "size" ? 1 : key_ == "sha256" ? 2 : -1;
    return index_[kEntry] <= 2 ? index_[kEntry] : 3;
  }

  bool scalar(Kind kind) {
    if (skip_ > 0) return true;
    switch (level_) {
      case kTop: {
        const int s = slot();
        ++index_[kTop];
        if (s == -1) return true;
        if (s == 0 && kind == kString) return m.version = string_value_, true;
        if (s == 1 && kind == kString) return m.base = string_value_, true;
        if (s == 1 && kind == kNull) return m.base.reset(), true;
        return false;
      }
      case kEntry: {
        const int s = slot();
        ++index_[kEntry];
        if (s == -1) return true;
        kv::FileEntry& f = m.files.back();
        if (s == 0 && kind == kString) return f.path = string_value_, true;
        if (s == 1 && kind == kSize) return f.size = size_value_, true;
        if (s == 2 && kind == kString) return f.sha256 = string_value_, true;
        return false;
      }
      default:
        return false;  // a scalar as the whole value or as a files element
    }
  }

  bool open(bool object) {
    if (skip_ > 0) return ++skip_, true;
    switch (level_) {
      case kStart:
        level_ = kTop;
        top_is_object_ = object;
        return true;
      case kTop: {
        const int s = slot();
        if (s == -1) return ++skip_, true;
        if (s != 2 || object) return false;
        level_ = kFiles;
        return true;
      }
      case kFiles:
        level_ = kEntry;
        entry_is_object_ = object;
        index_[kEntry] = 0;
        seen_path_ = seen_size_ = seen_sha_ = false;
        m.files.emplace_back();
        return true;
      case kEntry:
        if (slot() == -1) return ++skip_, true;
        return false;
      default:
        return false;
    }
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
      if (skip_ == 0) ++index_[level_];
      return true;
    }
    switch (level_) {
      case kTop:
        level_ = kDone;
        return top_is_object_ ? seen_version_ && seen_files_ : index_[kTop] == 3;
      case kFiles:
        level_ = kTop;
        ++index_[kTop];
        return true;
      case kEntry:
        level_ = kFiles;
        return entry_is_object_ ? seen_path_ && seen_size_ && seen_sha_ : index_[kEntry] == 3;
      default:
        return false;
    }
  }

  Level level_ = kStart;
  int skip_ = 0;
  int index_[5] = {};
  bool top_is_object_ = false, entry_is_object_ = false;
  bool seen_version_ = false, seen_base_ = false, seen_files_ = false;
  bool seen_path_ = false, seen_size_ = false, seen_sha_ = false;
  std::string key_, string_value_;
  std::uint64_t size_value_ = 0;
};

std::optional<kv::Manifest> reference_parse(std::string_view in) {
  // nlohmann skips a byte-order mark and ends the input at a NUL byte; the format refuses
  // both (a NUL is a raw control character inside a string and a stray byte elsewhere).
  if (in.substr(0, 3) == "\xEF\xBB\xBF" || in.find('\0') != std::string_view::npos)
    return std::nullopt;
  Reference r;
  try {
    if (!Json::sax_parse(in.begin(), in.end(), &r) || !r.complete()) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  return r.m;
}

// Bytes for which the reference is known to be stricter than the format.
bool has_known_difference(std::string_view in) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (static_cast<unsigned char>(in[i]) >= 0x80) return true;
    if (in[i] == '\\' && i + 3 < in.size() && (in[i + 1] == 'u') &&
        (in[i + 2] == 'd' || in[i + 2] == 'D') && std::strchr("89abcdefABCDEF", in[i + 3]) &&
        in[i + 3] != '\0')
      return true;
  }
  return false;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "manifest_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::optional<kv::Manifest> m = kv::parse_manifest(in);
  const std::optional<kv::Manifest> ref = reference_parse(in);
  if (ref && m != ref) fail("the reference reader accepts a different record");
  if (m && !ref && !has_known_difference(in)) fail("accepted, but the reference refuses it");
  if (m) {
    const std::string written = kv::write_manifest_json(*m);
    const std::optional<kv::Manifest> again = kv::parse_manifest(written);
    if (again != m) fail("the written form does not read back equal");
    if (kv::write_manifest_json(*again) != written) fail("writing is not stable");
    if (reference_parse(written) != m) fail("the reference reads the written form differently");
  }
  return 0;
}
