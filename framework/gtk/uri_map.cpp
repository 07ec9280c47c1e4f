#include "uri_map.h"

#include <algorithm>
#include <cctype>

namespace fw::gtk {
namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// The authority ends at the end of the text or at "/", "?" or "#"; anything else (":port",
// "x.localhost.evil") means the address is not ours.
bool authority_ends_at(std::string_view text, size_t pos) {
  return pos == text.size() || text[pos] == '/' || text[pos] == '?' || text[pos] == '#';
}

bool equals_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_nocase(a, b);
}

// A port as the URL standard takes it: empty (the default) or decimal digits up to 65535.
bool valid_port(std::string_view port) {
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The rest after the authority, with an empty path written as "/".
std::string rest_with_path(std::string_view rest) {
  if (rest.empty() || rest.front() != '/') return "/" + std::string(rest);
  return std::string(rest);
}

}  // namespace

std::string to_engine_uri(std::string_view page_uri, const std::vector<std::string>& schemes) {
  constexpr std::string_view kHttp = "http://";
  if (!starts_with_nocase(page_uri, kHttp)) return std::string(page_uri);
  // The authority ends where the URL standard ends it for http ("\\" counts as "/"), so that
  // "http://other\\@S.localhost/" stays with the host "other" as every URL parser reads it.
  const size_t end = std::min(page_uri.find_first_of("/\\?#", kHttp.size()), page_uri.size());
  std::string_view host = page_uri.substr(kHttp.size(), end - kHttp.size());
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!valid_port(host.substr(colon + 1))) return std::string(page_uri);
    host = host.substr(0, colon);
  }
  for (const auto& scheme : schemes) {
    if (equals_nocase(host, scheme + ".localhost"))
      return lower(scheme) + "://localhost" + rest_with_path(page_uri.substr(end));
  }
  return std::string(page_uri);
}

std::string to_page_uri(std::string_view engine_uri, const std::vector<std::string>& schemes) {
  for (const auto& scheme : schemes) {
    const std::string prefix = scheme + "://localhost";
    if (starts_with_nocase(engine_uri, prefix) && authority_ends_at(engine_uri, prefix.size())) {
      return "http://" + lower(scheme) + ".localhost" +
             rest_with_path(engine_uri.substr(prefix.size()));
    }
  }
  return std::string(engine_uri);
}

}  // namespace fw::gtk
