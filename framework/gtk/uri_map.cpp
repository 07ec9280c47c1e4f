#include "uri_map.h"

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
  for (const auto& scheme : schemes) {
    const std::string prefix = "http://" + scheme + ".localhost";
    if (starts_with_nocase(page_uri, prefix) && authority_ends_at(page_uri, prefix.size())) {
      return lower(scheme) + "://localhost" + rest_with_path(page_uri.substr(prefix.size()));
    }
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
