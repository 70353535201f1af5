// A bounded queue for market data: appends go to the back and push the oldest
// entry out when full; pops take the newest. A consumer that finds it empty
// waits for the next append, up to a time limit: it first watches the append
// count for a few microseconds, so that under a steady flow it is not put to
// sleep and woken (a system call on both sides) for every entry. Holds no
// Python objects of its own; one producer and one consumer at a time are the
// intended use, but every operation is safe from any thread.
//
// Entries live in a ring of `capacity` slots. The exchange operations swap
// an entry with the caller's instead of moving it: a slot then keeps the
// buffers of a served entry for the next append, so a steady flow allocates
// (and frees, on the other thread) nothing.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace velkor {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A lock for a few instructions' worth of work. Yields after a while, so a
// holder that lost its CPU gets it back.
class SpinLock {
 public:
  void lock() {
    for (int spins = 0; locked_.exchange(true, std::memory_order_acquire);) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins < 128) {
          cpu_relax();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

template <class T>
class LifoQueue {
 public:
  using value_type = T;

  // How long an empty queue's consumer watches for an append before it sleeps.
  static constexpr std::chrono::microseconds kWatch{20};

  explicit LifoQueue(std::size_t capacity) : capacity_(capacity), slots_(capacity) {}

  std::size_t capacity() const { return capacity_; }

  std::size_t size() const {
    std::lock_guard<SpinLock> lock(lock_);
    return count_;
  }

  // Appends value; returns the entry it pushed out, if any, so that the caller
  // decides where that entry is destroyed.
  std::optional<T> append(T value) {
    std::optional<T> dropped;
    bool wake;
    {
      std::lock_guard<SpinLock> lock(lock_);
      if (capacity_ == 0) return value;
      T& slot = slots_[back()];
      if (count_ == capacity_) dropped.emplace(std::move(slot));
      slot = std::move(value);
      wake = added();
    }
    if (wake) notify();
    return dropped;
  }

  // Appends value by swapping it into its slot. value then holds the entry
  // pushed out (returns true) or a served entry's leftovers (false): either
  // way only buffers to fill again.
  bool exchange_append(T& value) {
    bool dropped, wake;
    {
      std::lock_guard<SpinLock> lock(lock_);
      if (capacity_ == 0) return true;
      dropped = count_ == capacity_;
      using std::swap;
      swap(slots_[back()], value);
      wake = added();
    }
    if (wake) notify();
    return dropped;
  }

  // The newest entry, or nothing when empty.
  std::optional<T> pop() {
    std::lock_guard<SpinLock> lock(lock_);
    if (count_ == 0) return std::nullopt;
    std::optional<T> value(std::move(slots_[newest()]));
    --count_;
    return value;
  }

  // Swaps the newest entry into out, which leaves its own contents to the
  // slot; false (out untouched) when empty.
  bool exchange_pop(T& out) {
    std::lock_guard<SpinLock> lock(lock_);
    if (count_ == 0) return false;
    using std::swap;
    swap(out, slots_[newest()]);
    --count_;
    return true;
  }

  // Count of appends so far: a mark to wait on.
  std::uint64_t appends() const { return appends_.load(std::memory_order_acquire); }

  // Waits until an append after `mark` (a value of appends()) or until
  // `limit` has passed. Returns whether an append came.
  template <class Rep, class Period>
  bool wait_for_append(std::uint64_t mark, std::chrono::duration<Rep, Period> limit) {
    auto watch_until = std::chrono::steady_clock::now() + std::min<std::chrono::nanoseconds>(kWatch, limit);
    while (appends() == mark) {
      if (std::chrono::steady_clock::now() >= watch_until) break;
      cpu_relax();
    }
    if (appends() != mark) return true;
    std::unique_lock<std::mutex> lock(sleep_mutex_);
    // Announced before the count is checked again (both sequentially
    // consistent): an append either is seen here or sees the sleeper.
    sleepers_.fetch_add(1);
    bool arrived = arrived_.wait_for(lock, limit, [&] { return appends_.load() != mark; });
    sleepers_.fetch_sub(1);
    return arrived;
  }

 private:
  // Slot of the next append (with a full ring: of the oldest entry). Under the lock.
  std::size_t back() const { return (first_ + count_) % capacity_; }
  std::size_t newest() const { return (first_ + count_ - 1) % capacity_; }
  // Counts the entry just stored at back(); returns whether a consumer
  // sleeps on it. Under the lock.
  bool added() {
    if (count_ == capacity_) {
      first_ = (first_ + 1) % capacity_;
    } else {
      ++count_;
    }
    appends_.fetch_add(1);
    return sleepers_.load() > 0;
  }
  // Wakes a sleeping consumer. Taking its mutex first means it is either
  // still before its check of the count, or already waiting.
  void notify() {
    { std::lock_guard<std::mutex> lock(sleep_mutex_); }
    arrived_.notify_one();
  }

  const std::size_t capacity_;
  std::vector<T> slots_;
  std::mutex sleep_mutex_;  // for the condition variable only
  std::condition_variable arrived_;
  // The lock guards the ring. Held for a swap or two, so a waiter spins
  // rather than sleeps: a mutex under a steady flow costs a system call on
  // both sides. What a waiting consumer watches has a cache line of its
  // own, so that its spinning does not slow the producer's hold of the lock.
  alignas(64) mutable SpinLock lock_;
  std::size_t first_ = 0;  // slot of the oldest entry
  std::size_t count_ = 0;
  alignas(64) std::atomic<std::uint64_t> appends_{0};
  std::atomic<int> sleepers_{0};  // consumers blocked in wait_for_append
  char pad_[64 - sizeof(std::atomic<std::uint64_t>) - sizeof(std::atomic<int>)];
};

}  // namespace velkor
