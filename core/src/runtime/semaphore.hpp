// The semaphore: a counting limit shared by tasks.
#pragma once

#include "runtime/task.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace common::runtime {

// A counting semaphore shared by tasks: acquire() waits for a free unit and
// gives a Permit; the unit is free again once the permit has gone, wherever
// it went meanwhile (a thread of its own, a child process that holds it until
// it is reaped). A task waiting in acquire() can be cancelled like any wait.
//
//   static runtime::Semaphore slots(16);
//   auto permit = co_await slots.acquire();
//   std::shared_ptr<void> held = std::move(permit).share();
class Semaphore {
  struct Impl {
    Impl(const Executor& ex, std::size_t n) : units(n), tokens(ex, n) {}
    const std::size_t units;
    // One token per unit in use: a send waits while all are taken.
    boost::asio::experimental::concurrent_channel<Executor, void(boost::system::error_code)> tokens;
    std::atomic<std::size_t> in_use{0};
    std::atomic<std::size_t> most_in_use{0};
  };

 public:
  class Permit {
   public:
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        impl_ = std::move(o.impl_);
      }
      return *this;
    }
    ~Permit() { release(); }
    // The permit as a value to hold anywhere (Child::hold_until_reaped).
    std::shared_ptr<void> share() && { return std::make_shared<Permit>(std::move(*this)); }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {
      const std::size_t now = impl_->in_use.fetch_add(1) + 1;
      std::size_t most = impl_->most_in_use.load();
      while (now > most && !impl_->most_in_use.compare_exchange_weak(most, now)) {
      }
    }
    void release() {
      if (!impl_) return;
      impl_->in_use.fetch_sub(1);
      impl_->tokens.try_receive([](boost::system::error_code) {});
      impl_.reset();
    }
    std::shared_ptr<Impl> impl_;
  };

  explicit Semaphore(std::size_t units) : impl_(std::make_shared<Impl>(executor(), units)) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  Task<Permit> acquire() {
    auto impl = impl_;
    co_await impl->tokens.async_send(boost::system::error_code{}, use_task);
    co_return Permit(std::move(impl));
  }

  std::size_t units() const { return impl_->units; }
  std::size_t in_use() const { return impl_->in_use.load(); }
  // The most units ever in use at once.
  std::size_t most_in_use() const { return impl_->most_in_use.load(); }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace common::runtime
