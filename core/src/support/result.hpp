// Errors as values.
//
// An Error carries a chain of short lower-case context texts. The outermost
// text (the last context added) is what a caller shows; the inner ones stay
// for logs and tests. Result<T> holds either a T or an Error.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error in an outer context text, which becomes the message.
  Error& context(std::string outer) & {
    chain_.push_back(std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && {
    chain_.push_back(std::move(outer));
    return std::move(*this);
  }

  // The outermost text: what a command answers and the user sees.
  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.back();
  }
  // The innermost text: the original fault.
  const std::string& root() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // Outermost first.
  std::vector<std::string> chain() const { return {chain_.rbegin(), chain_.rend()}; }
  // "outer: middle: inner", for logs.
  std::string full() const {
    std::string out;
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
      if (!out.empty()) out += ": ";
      out += *it;
    }
    return out;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.chain_ == b.chain_; }

 private:
  std::vector<std::string> chain_;  // innermost first
};

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <class U,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                     !std::is_same_v<std::decay_t<U>, Error> &&
                                     !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!has_value()); return std::get<1>(v_); }
  Error&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  // Wraps an error in an outer context; a value passes through.
  Result context(std::string outer) && {
    if (!has_value()) std::get<1>(v_).context(std::move(outer));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const { assert(ok_); }
  const Error& error() const& { assert(!ok_); return error_; }
  Error&& error() && { assert(!ok_); return std::move(error_); }

  Result context(std::string outer) && {
    if (!ok_) error_.context(std::move(outer));
    return std::move(*this);
  }

 private:
  Error error_;
  bool ok_ = true;
};

inline Result<void> ok() { return {}; }

}  // namespace common

// Propagation helpers: evaluate `expr` (a Result); on error return it from the
// enclosing function (which must return some Result), otherwise bind the value:
//   KORVANE_TRY(Manifest m, load_manifest(text).context("reading the manifest"));
// The KORVANE_CO_ forms do the same in a coroutine whose task gives a Result,
// with co_return; `expr` may await:
//   KORVANE_CO_TRY(auto file, co_await scan_agents(options));
#define KORVANE_CONCAT_INNER(a, b) a##b
#define KORVANE_CONCAT(a, b) KORVANE_CONCAT_INNER(a, b)
// `ret` is the keyword that leaves the function: return or co_return.
#define KORVANE_TRY_IMPL(ret, tmp, decl, expr)      \
  auto tmp = (expr);                                \
  if (!tmp.has_value()) ret std::move(tmp).error(); \
  decl = std::move(tmp).value()
#define KORVANE_TRY_VOID_IMPL(ret, expr)                                          \
  do {                                                                            \
    auto korvane_try_void_ = (expr);                                              \
    if (!korvane_try_void_.has_value()) ret std::move(korvane_try_void_).error(); \
  } while (0)
#define KORVANE_TRY(decl, expr) KORVANE_TRY_IMPL(return, KORVANE_CONCAT(korvane_try_, __LINE__), decl, expr)
#define KORVANE_TRY_VOID(expr) KORVANE_TRY_VOID_IMPL(return, expr)
#define KORVANE_CO_TRY(decl, expr) KORVANE_TRY_IMPL(co_return, KORVANE_CONCAT(korvane_try_, __LINE__), decl, expr)
#define KORVANE_CO_TRY_VOID(expr) KORVANE_TRY_VOID_IMPL(co_return, expr)
