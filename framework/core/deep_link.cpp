// The deep-link facility's reading of an argument list.
#include <algorithm>
#include <cctype>

#include "core.h"
#include "kvupdate/url.h"

namespace fw {

std::optional<std::string> recognise_deep_link(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& schemes) {
  // Only "<program> <url>" counts: a link among other arguments is not a deep link.
  if (argv.size() != 2) return std::nullopt;
  auto url = kv::parse_url(argv[1]);
  if (!url.ok()) return std::nullopt;
  // The parser lower-cases the scheme; configured schemes are compared in lower case too.
  bool configured = std::any_of(schemes.begin(), schemes.end(), [&](const std::string& s) {
    return std::equal(s.begin(), s.end(), url->scheme.begin(), url->scheme.end(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  });
  if (!configured) return std::nullopt;
  return url->href;
}

}  // namespace fw
