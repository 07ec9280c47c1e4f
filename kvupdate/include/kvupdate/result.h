// A value or one error text: the library's one way of reporting a failure with a reason.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kv {

struct Error {
  std::string text;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return check(), std::get<0>(v_); }
  T& value() & { return check(), std::get<0>(v_); }
  T&& value() && { return check(), std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  const T* operator->() const { return &value(); }
  // The error text; empty on success.
  const std::string& error() const {
    static const std::string kNone;
    return ok() ? kNone : std::get<1>(v_).text;
  }

 private:
  void check() const {
    if (!ok()) {
      std::fprintf(stderr, "kv::Result::value() on an error: %s\n", std::get<1>(v_).text.c_str());
      std::abort();
    }
  }
  std::variant<T, Error> v_;
};

// Success without a value, or an error text.
struct Ok {};
using Status = Result<Ok>;

}  // namespace kv
