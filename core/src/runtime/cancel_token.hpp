// The cancel token: a request to stop some work.
#pragma once

#include <atomic>
#include <memory>

namespace common::runtime {

// A request to stop some work. Whoever holds a copy may make the request;
// the work it was handed to asks for it at its own pace (a running child at
// each poll, a loop between its steps) and winds down. Copies share one
// request, so a token is handed down unchanged; safe from any thread. A token
// nobody requests stands for work that cannot be cancelled.
class CancelToken {
 public:
  void request() const { requested_->store(true); }
  bool requested() const { return requested_->load(); }
  // Withdraws the request, for an owner that hands the same token to its
  // next piece of work.
  void reset() const { requested_->store(false); }

 private:
  std::shared_ptr<std::atomic<bool>> requested_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace common::runtime
