// A bounded queue for market data: appends go to the back and push the oldest
// entry out when full; pops take the newest. A consumer that finds it empty
// waits for the next append, up to a time limit. Holds no Python objects of
// its own; one producer and one consumer at a time are the intended use, but
// every operation is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace velkor {

template <class T>
class LifoQueue {
 public:
  explicit LifoQueue(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const { return capacity_; }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

  // Appends value; returns the entry it pushed out, if any, so that the caller
  // decides where that entry is destroyed.
  std::optional<T> append(T value) {
    std::optional<T> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (capacity_ == 0) return value;
      if (items_.size() == capacity_) {
        dropped.emplace(std::move(items_.front()));
        items_.pop_front();
      }
      items_.push_back(std::move(value));
      ++appends_;
    }
    arrived_.notify_one();
    return dropped;
  }

  // The newest entry, or nothing when empty.
  std::optional<T> pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.back()));
    items_.pop_back();
    return value;
  }

  // Count of appends so far: a mark to wait on.
  std::uint64_t appends() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return appends_;
  }

  // Waits until an append after `mark` (a value of appends()) or until
  // `limit` has passed. Returns whether an append came.
  template <class Rep, class Period>
  bool wait_for_append(std::uint64_t mark, std::chrono::duration<Rep, Period> limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return appends_ != mark; });
  }

  // Removes every entry and returns them, oldest first.
  std::deque<T> take_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<T> all;
    all.swap(items_);
    return all;
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<T> items_;
  std::uint64_t appends_ = 0;
};

}  // namespace velkor
