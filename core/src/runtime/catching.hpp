// A task's exception as text or as an Error value.
#pragma once

#include "runtime/task.hpp"
#include "support/result.hpp"

#include <exception>
#include <string>
#include <utility>

namespace common::runtime {

// What a caught exception says, for logs and error texts: its what() text,
// or "unknown error" when it is no std::exception (or there is none).
std::string describe_exception(const std::exception_ptr& e);

namespace detail {
template <class T>
struct AsResult {
  using type = Result<T>;
};
template <class T>
struct AsResult<Result<T>> {
  using type = Result<T>;
};
}  // namespace detail

// Awaits `task` and gives the exception it ends with as an Error
// "{what}: {description}" instead; a task that gives a Result already gives
// it through unchanged.
template <class T>
Task<typename detail::AsResult<T>::type> catching(Task<T> task, std::string what) {
  std::exception_ptr thrown;
  try {
    co_return co_await std::move(task);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_return Error(what + ": " + describe_exception(thrown));
}

}  // namespace common::runtime
