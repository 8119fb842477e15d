// Runs a task that answers a common::Result to its end from a test thread.
// (The runtime's block_on needs a default-constructible value.)
#pragma once

#include "runtime/runtime.hpp"
#include "support/result.hpp"

#include <optional>
#include <utility>

namespace korvane_test_support {

template <class T>
common::runtime::Task<std::optional<T>> wrap_in_optional(common::runtime::Task<T> task) {
  co_return co_await std::move(task);
}

template <class T>
T block_on_value(common::runtime::Task<T> task) {
  return std::move(*common::runtime::block_on(wrap_in_optional(std::move(task))));
}

}  // namespace korvane_test_support
