// The updater's download client: one GET at a time, the whole body in memory.
//
// Transport rules: only "https://" addresses (also "http://" when the client allows plain
// HTTP), no cached answers ("Cache-Control: no-cache"), status 200 only, no redirect that ends
// outside HTTPS (unless plain HTTP is allowed), one 15-second deadline for each whole request
// (redirects and body included), at most four redirects, and a body cut after kBodyLimit bytes.
// Server certificates are verified against the system's root store. No proxy is used and no
// proxy setting of the environment is read; no compressed encoding is asked for.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kvupdate/result.h"

namespace kv {

inline constexpr std::size_t kBodyLimit = 209'715'200;  // 200 MiB
inline constexpr char kUserAgent[] = "Kolvastrend-Updater";
inline constexpr long kRequestDeadlineMs = 15'000;

// One client per update run: it keeps idle connections for the run's later requests and drops
// them when destroyed. Used by one thread at a time; movable, not copyable.
class UpdateClient {
 public:
  // `allow_http`: true only when the run's address came from KV_UPDATE_URL; then "http://"
  // addresses are fetched too and the final-address test is off.
  // `ca_file`: a PEM file of root certificates to trust in place of the system's roots (for
  // tests with their own certification authority); absent in the shell.
  explicit UpdateClient(bool allow_http, std::optional<std::filesystem::path> ca_file = {});
  ~UpdateClient();
  UpdateClient(UpdateClient&&) noexcept;
  UpdateClient& operator=(UpdateClient&&) noexcept;
  UpdateClient(const UpdateClient&) = delete;
  UpdateClient& operator=(const UpdateClient&) = delete;

  struct Impl;

 private:
  friend Result<std::string> fetch_bytes(UpdateClient& client, std::string_view url);
  std::unique_ptr<Impl> impl_;
};

// One GET of `url` (an absolute address as text). Returns the body (at most kBodyLimit bytes:
// a longer body is cut there without an error) or one error text:
//   "https required: <url>"  the text does not begin with "https://" (or "http://" when
//                            allowed), byte for byte; nothing is sent
//   "HTTP <status>"          the final answer's status is not 200 and below 400; only 301,
//                            302, 303, 307 and 308 are followed, any other 3xx is an answer
//   "redirect to http"       plain HTTP is not allowed and the final address is not HTTPS
//   "<address>: <text>"      status 400 or more, with the client's text naming the status
//   the client's text        transport, TLS, certificate, deadline, redirect limit
//   the URL parser's text    an address that is no URL (it is read as the URL standard
//                            reads it, and its serialization is requested)
// Blocks until the answer is read or the request failed, at most about kRequestDeadlineMs.
Result<std::string> fetch_bytes(UpdateClient& client, std::string_view url);

}  // namespace kv
