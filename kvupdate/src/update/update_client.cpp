#include "kvupdate/update_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "kvupdate/url.h"

namespace kv {

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "kv::UpdateClient: %s\n", what);
  std::abort();
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fail("curl_global_init failed");
  });
}

template <class T>
void set(CURL* h, CURLoption option, T value) {
  if (curl_easy_setopt(h, option, value) != CURLE_OK) {
    std::fprintf(stderr, "kv::UpdateClient: libcurl refused option %d\n", static_cast<int>(option));
    std::abort();
  }
}

// The status of an answer's status line ("HTTP/1.1 304 Not Modified"), or 0.
int status_of(std::string_view line) {
  if (!line.starts_with("HTTP/")) return 0;
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

// The statuses that are followed as redirects. libcurl would also follow any other 3xx answer
// that carries a location (300, 304, 305, ...); those are answers in their own right.
bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct UpdateClient::Impl {
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  bool allow_http = false;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // State of the request under way.
  std::string body;
  bool answer_checked = false;
  bool cut = false;
  std::optional<std::string> refusal;  // set by the first body chunk of a refused answer

  ~Impl() {
    if (handle) curl_easy_cleanup(handle);
    if (headers) curl_slist_free_all(headers);
  }

  // The status and final-address tests, made before any byte of the body is taken.
  std::optional<std::string> refuse_answer() {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return "HTTP " + std::to_string(status);
    if (!allow_http) {
      const char* final_url = nullptr;
      curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &final_url);
      if (!final_url || !std::string_view(final_url).starts_with("https://"))
        return std::string("redirect to http");
    }
    return std::nullopt;
  }

  // Sees the status line and headers of every answer, redirects included. A 3xx answer that is
  // no redirect ends the request as "HTTP <status>" before libcurl could follow its location.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t len = size * count;
    const int status = status_of(std::string_view(data, len));
    if (status >= 300 && status < 400 && !is_redirect_status(status)) {
      self->refusal = "HTTP " + std::to_string(status);
      return 0;
    }
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t len = size * count;
    if (!self->answer_checked) {
      self->answer_checked = true;
      self->refusal = self->refuse_answer();
      if (self->refusal) return CURL_WRITEFUNC_ERROR;
      curl_off_t announced = -1;
      curl_easy_getinfo(self->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (announced > 0) {
        self->body.reserve(static_cast<size_t>(
            std::min<curl_off_t>(announced, static_cast<curl_off_t>(kBodyLimit))));
      }
    }
    const size_t room = kBodyLimit - self->body.size();
    if (len > room) {
      // Stop reading at the limit: the short count ends the transfer, and fetch_bytes
      // returns what was kept as a success.
      self->body.append(data, room);
      self->cut = true;
      return room;
    }
    self->body.append(data, len);
    return len;
  }
};

UpdateClient::UpdateClient(bool allow_http, std::optional<std::filesystem::path> ca_file)
    : impl_(std::make_unique<Impl>()) {
  global_init();
  Impl& d = *impl_;
  d.allow_http = allow_http;
  d.handle = curl_easy_init();
  if (!d.handle) fail("curl_easy_init failed");
  d.headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
  if (!d.headers) fail("curl_slist_append failed");
  CURL* h = d.handle;
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_ERRORBUFFER, d.error_buffer);
  set(h, CURLOPT_USERAGENT, kUserAgent);
  set(h, CURLOPT_HTTPHEADER, d.headers);
  set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(h, CURLOPT_TIMEOUT_MS, kRequestDeadlineMs);
  set(h, CURLOPT_CONNECTTIMEOUT_MS, 30'000L);
  // Four redirects are followed; a fifth redirect answer is the client's error.
  set(h, CURLOPT_FOLLOWLOCATION, 1L);
  set(h, CURLOPT_MAXREDIRS, 4L);
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The empty proxy text turns proxies off, including those named in the environment.
  set(h, CURLOPT_PROXY, "");
  set(h, CURLOPT_NOPROXY, "*");
  set(h, CURLOPT_FAILONERROR, 1L);
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_file) set(h, CURLOPT_CAINFO, ca_file->c_str());
  set(h, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  set(h, CURLOPT_HEADERDATA, &d);
  set(h, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  set(h, CURLOPT_WRITEDATA, &d);
}

UpdateClient::~UpdateClient() = default;
UpdateClient::UpdateClient(UpdateClient&&) noexcept = default;
UpdateClient& UpdateClient::operator=(UpdateClient&&) noexcept = default;

Result<std::string> fetch_bytes(UpdateClient& client, std::string_view url) {
  if (!client.impl_) fail("fetch_bytes on a moved-from UpdateClient");
  UpdateClient::Impl& d = *client.impl_;
  if (!url.starts_with("https://") && !(d.allow_http && url.starts_with("http://"))) {
    return Error{"https required: " + std::string(url)};
  }
  d.body.clear();
  d.body.shrink_to_fit();
  d.answer_checked = false;
  d.cut = false;
  d.refusal.reset();
  d.error_buffer[0] = '\0';
  // A URL text with an embedded NUL would be cut short by libcurl: refuse it as malformed.
  if (url.find('\0') != std::string_view::npos) {
    return Error{std::string(curl_easy_strerror(CURLE_URL_MALFORMAT))};
  }
  // The address is read as the URL standard reads it (spaces and other characters escaped,
  // back slashes as slashes, dot segments removed), and libcurl gets that serialization.
  Result<Url> parsed = parse_url(url);
  if (!parsed) return Error{parsed.error()};
  const std::string url_text = std::move(parsed->href);
  set(d.handle, CURLOPT_URL, url_text.c_str());
  const CURLcode code = curl_easy_perform(d.handle);

  if (d.refusal) return Error{*d.refusal};
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && d.cut)) {
    // An answer without a body never reached the body callback: test it here.
    if (!d.answer_checked) {
      if (auto refusal = d.refuse_answer()) return Error{*refusal};
    }
    std::string body = std::move(d.body);
    d.body = std::string();
    return body;
  }
  std::string text = d.error_buffer[0] ? d.error_buffer : curl_easy_strerror(code);
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    const char* final_url = nullptr;
    curl_easy_getinfo(d.handle, CURLINFO_EFFECTIVE_URL, &final_url);
    text = std::string(final_url ? final_url : url_text) + ": " + text;
  }
  return Error{std::move(text)};
}

}  // namespace kv
