// URLs as the URL standard reads, resolves and serializes them, on GLib's GUri underneath.
// The adapter lower-cases schemes and the hosts of the special schemes (http, https, ws, wss,
// ftp, file), removes default ports, gives special URLs a "/" path when theirs is empty and
// resolves references with dot-segment removal. Thread-safe: plain functions on values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kvupdate/result.h"

namespace kv {

struct Url {
  std::string href;                 // the serialization, with query and fragment
  std::string scheme;               // lower case, without ":"
  std::optional<std::string> host;  // absent for URLs without authority (mailto:, data:)
  std::optional<int> port;          // absent when not given or the scheme's default
  std::string path;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
};

// Reads `text` as an absolute URL. Error: the parser's text.
Result<Url> parse_url(std::string_view text);

// Resolves `reference` (relative or absolute) against `base`. Error: the parser's text.
Result<Url> resolve_url(const Url& base, std::string_view reference);

}  // namespace kv
