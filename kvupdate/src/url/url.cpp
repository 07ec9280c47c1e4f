// GUri does the parsing, dot-segment removal, IDNA and RFC 3986 resolution. What the URL
// standard does differently for our purposes is fixed up here, before GUri sees the text
// (back slashes and missing slashes of special URLs) and after (case of special hosts,
// default ports, the "/" path, the characters the URL standard percent-encodes).
#include "kvupdate/url.h"

#include <glib.h>

#include <memory>

namespace kv {
namespace {

constexpr GUriFlags kFlags = GUriFlags(G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_ENCODED);

struct UriDeleter {
  void operator()(GUri* u) const { g_uri_unref(u); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

Error take_error(GError* e) {
  Error out{e ? e->message : "invalid URL"};
  if (e) g_error_free(e);
  return out;
}

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

bool is_special(std::string_view scheme) { return default_port(scheme) > 0 || scheme == "file"; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The scheme at the start of `text` (lower case), or empty when it has none.
std::string scheme_of(std::string_view text) {
  std::string s;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (c == ':' && i > 0) return s;
    if (!ok) return {};
    s += ascii_lower(c);
  }
  return {};
}

// Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
std::string strip(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  std::string out;
  for (char c : text.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// In special URLs a back slash before the query is a slash.
void slashes_for_backslashes(std::string& s) {
  for (char& c : s) {
    if (c == '?' || c == '#') break;
    if (c == '\\') c = '/';
  }
}

// A special URL always has an authority: "http:a" and "http:///a" both mean "http://a/", and
// "file:/x" means "file:///x".
std::string with_authority(const std::string& scheme, std::string_view rest) {
  if (scheme == "file") {
    if (rest.starts_with("//")) return scheme + ":" + std::string(rest);
    return scheme + (rest.starts_with("/") ? "://" : ":///") + std::string(rest);
  }
  size_t i = 0;
  while (i < rest.size() && rest[i] == '/') ++i;
  return scheme + "://" + std::string(rest.substr(i));
}

// Adds percent escapes for bytes the URL standard escapes in that component and GUri left.
enum class Set { kOpaquePath, kPath, kQuery, kSpecialQuery, kFragment };
std::string escape(std::string_view in, Set set) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    bool esc = c < 0x20 || c > 0x7E;
    if (set != Set::kOpaquePath) {
      esc = esc || c == ' ' || c == '"' || c == '<' || c == '>';
      if (set == Set::kPath) esc = esc || c == '`' || c == '{' || c == '}' || c == '?' || c == '#';
      if (set == Set::kQuery || set == Set::kSpecialQuery) esc = esc || c == '#';
      if (set == Set::kSpecialQuery) esc = esc || c == '\'';
      if (set == Set::kFragment) esc = esc || c == '`';
    }
    if (esc) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

Result<Url> from_guri(GUri* u) {
  Url url;
  url.scheme = g_uri_get_scheme(u);
  const bool special = is_special(url.scheme);
  if (const char* h = g_uri_get_host(u)) {
    std::string host = h;
    if (special) {
      for (char& c : host) c = ascii_lower(c);
      for (char c : host) {
        if (static_cast<unsigned char>(c) <= 0x20 || std::string_view(" #%/<>?@[\\]^|").find(c) !=
                                                         std::string_view::npos)
          return Error{"Invalid hostname '" + host + "' in URI"};
      }
      if (url.scheme == "file" && host == "localhost") host.clear();
      if (host.empty() && url.scheme != "file") return Error{"Empty host in URI"};
    } else {
      // An opaque host may not hold the URL standard's forbidden host code points (":" stands
      // only in an IPv6 literal, which GUri hands over without its brackets).
      for (char c : host) {
        if (c == '\0' || c == '\t' || c == '\n' || c == '\r' ||
            std::string_view(" #/<>?@[\\]^|").find(c) != std::string_view::npos)
          return Error{"Invalid hostname '" + host + "' in URI"};
      }
    }
    if (host.find(':') != std::string::npos) host = "[" + host + "]";  // IPv6 literal
    url.host = std::move(host);
  }
  int port = g_uri_get_port(u);
  if (port >= 0 && port != default_port(url.scheme)) url.port = port;

  std::string path = g_uri_get_path(u);
  if (special && path.empty()) path = "/";
  const bool opaque = !url.host && !path.starts_with("/");
  url.path = escape(path, opaque ? Set::kOpaquePath : Set::kPath);
  if (const char* q = g_uri_get_query(u))
    url.query = escape(q, special ? Set::kSpecialQuery : Set::kQuery);
  if (const char* f = g_uri_get_fragment(u)) url.fragment = escape(f, Set::kFragment);

  std::string& s = url.href;
  s = url.scheme + ":";
  if (url.host) {
    s += "//";
    if (const char* ui = g_uri_get_userinfo(u)) s += std::string(ui) + "@";
    s += *url.host;
    if (url.port) s += ":" + std::to_string(*url.port);
  } else if (url.path.starts_with("//")) {
    s += "/.";  // keeps a path of "//x" from reading as an authority
  }
  s += url.path;
  if (url.query) s += "?" + *url.query;
  if (url.fragment) s += "#" + *url.fragment;
  return url;
}

UriPtr parse_guri(const std::string& text, GError** error) {
  return UriPtr(g_uri_parse(text.c_str(), kFlags, error));
}

// The text of an absolute URL ready for GUri.
std::string prepare_absolute(std::string text, const std::string& scheme) {
  if (!is_special(scheme)) return text;
  slashes_for_backslashes(text);
  return with_authority(scheme, std::string_view(text).substr(scheme.size() + 1));
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  std::string s = strip(text);
  std::string scheme = scheme_of(s);
  if (!scheme.empty()) s = prepare_absolute(std::move(s), scheme);
  GError* error = nullptr;
  UriPtr u = parse_guri(s, &error);
  if (!u) return take_error(error);
  return from_guri(u.get());
}

Result<Url> resolve_url(const Url& base, std::string_view reference) {
  std::string ref = strip(reference);
  std::string scheme = scheme_of(ref);
  const bool base_special = is_special(base.scheme);
  if (!scheme.empty() && !(scheme == base.scheme && base_special)) return parse_url(ref);
  // "http:x" against an http base is relative in the URL standard.
  if (!scheme.empty()) ref.erase(0, scheme.size() + 1);
  if (base_special) slashes_for_backslashes(ref);

  if (!base.host && !base.path.starts_with("/")) {
    // A base like "mailto:a@b" or "about:blank" takes only a new fragment.
    if (!ref.starts_with("#")) return Error{"URI is not absolute, and the base URI cannot be a base"};
    std::string href = base.href.substr(0, base.href.find('#')) + ref;
    return parse_url(href);
  }

  GError* error = nullptr;
  UriPtr b = parse_guri(base.href, &error);
  if (!b) return take_error(error);
  UriPtr u(g_uri_parse_relative(b.get(), ref.c_str(), kFlags, &error));
  if (!u) return take_error(error);
  return from_guri(u.get());
}

}  // namespace kv
