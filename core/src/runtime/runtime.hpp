// The process-wide asynchronous runtime, one header per idea (the README of
// this folder maps them). This header includes them all:
//   task.hpp             Task, the pool, block_on, spawn_detached
//   time_limit.hpp       Timer, sleep_for(d), with_timeout(task, d)
//   cancel_token.hpp     CancelToken, a request to stop some work
//   caller.hpp           Caller, what blocking work knows of its task
//   spawn_blocking.hpp   spawn_blocking(fn), blocking work on a thread of its own
//   channel.hpp          Channel<T>, an unbounded multi-producer queue
//   semaphore.hpp        Semaphore, a counting limit shared by tasks
//   task_set.hpp         TaskSet<T>, tasks joined together
//   catching.hpp         describe_exception(e), catching(task, what)
#pragma once

#include "runtime/cancel_token.hpp"
#include "runtime/caller.hpp"
#include "runtime/catching.hpp"
#include "runtime/channel.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/spawn_blocking.hpp"
#include "runtime/task.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time_limit.hpp"
