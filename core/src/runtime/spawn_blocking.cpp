/*
 * Keeps one process-wide count of blocking calls: raised before each spawn_blocking thread starts,
 * lowered after that thread lets go of everything.
 */
#include "runtime/spawn_blocking.hpp"

#include <atomic>

namespace common::runtime {

namespace {
std::atomic<int> g_blocking_calls{0};
}  // namespace

int blocking_calls_running() { return g_blocking_calls.load(); }

namespace detail {
void blocking_call_started() { g_blocking_calls.fetch_add(1); }
void blocking_call_ended() { g_blocking_calls.fetch_sub(1); }
}  // namespace detail

}  // namespace common::runtime
