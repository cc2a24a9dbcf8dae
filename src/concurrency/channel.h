// A bounded queue between tasks with the hand-off rules the service's queues
// follow: a sender waits while the queue is full, and a queue of capacity 0
// is a rendezvous that hands each item straight to a waiting receiver.
// Closing wakes every waiter; items already queued can still be received.
// Safe for concurrent use by any number of senders and receivers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "concurrency/mutex.h"

namespace concurrency {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  size_t capacity() const { return capacity_; }

  // Waits for room (capacity > 0) or for a receiver to take the item
  // (capacity 0). Returns false, dropping the item, when the channel is or
  // becomes closed before that.
  bool Send(T item) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (capacity_ > 0) {
      while (!closed_ && items_.size() >= capacity_) cv_.Wait(mu_);
      if (closed_) return false;
      items_.push_back(std::move(item));
      cv_.SignalAll();
      return true;
    }
    while (!closed_ && !items_.empty()) cv_.Wait(mu_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    const uint64_t ticket = ++handed_in_;
    cv_.SignalAll();
    while (!closed_ && taken_ < ticket) cv_.Wait(mu_);
    if (taken_ < ticket) {
      items_.clear();
      return false;
    }
    return true;
  }

  // Never waits: queues the item when there is room, or, for capacity 0,
  // when a receiver is waiting. Returns false (item dropped) otherwise.
  bool TrySend(T item) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return false;
    if (capacity_ > 0 ? items_.size() >= capacity_ : (waiting_receivers_ == 0 || !items_.empty())) {
      return false;
    }
    items_.push_back(std::move(item));
    ++handed_in_;
    cv_.SignalAll();
    return true;
  }

  // Waits for an item; nullopt once the channel is closed and empty.
  std::optional<T> Receive() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++waiting_receivers_;
    while (items_.empty() && !closed_) cv_.Wait(mu_);
    --waiting_receivers_;
    return TakeLocked();
  }

  // Like Receive, but gives up after `timeout` and returns nullopt.
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mu_);
    ++waiting_receivers_;
    while (items_.empty() && !closed_) {
      if (!cv_.WaitUntil(mu_, deadline) && items_.empty()) break;
    }
    --waiting_receivers_;
    return TakeLocked();
  }

  std::optional<T> TryReceive() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return TakeLocked();
  }

  void Close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.SignalAll();
  }

  bool closed() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }

  // Items queued now (for a rendezvous, 0 or 1 in hand-off).
  size_t size() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> TakeLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    cv_.SignalAll();
    return item;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t handed_in_ GUARDED_BY(mu_) = 0;
  uint64_t taken_ GUARDED_BY(mu_) = 0;
  int waiting_receivers_ GUARDED_BY(mu_) = 0;
};

}  // namespace concurrency
