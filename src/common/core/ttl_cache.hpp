// Bounded cache whose entries expire a fixed time after they were stored;
// the least recently used entry makes room for a new one.
#pragma once

#include <chrono>
#include <cstddef>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace velkor {

template <class Key, class Value, class Clock = std::chrono::steady_clock>
class TtlCache {
 public:
  TtlCache(size_t capacity, std::chrono::duration<double> ttl)
      : capacity_(capacity), ttl_(std::chrono::duration_cast<typename Clock::duration>(ttl)) {}

  std::optional<Value> get(const Key& key) {
    std::list<Entry> dropped;  // destroyed after the lock is released
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    if (Clock::now() >= it->second->expires) {
      dropped.splice(dropped.end(), order_, it->second);
      index_.erase(it);
      return std::nullopt;
    }
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  void put(const Key& key, Value value) {
    std::list<Entry> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    auto expires = Clock::now() + ttl_;
    auto it = index_.find(key);
    if (it != index_.end()) {
      std::swap(it->second->value, value);  // the old value dies with `value`, after unlocking
      it->second->expires = expires;
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    if (capacity_ == 0) return;
    expire_locked(dropped);
    while (index_.size() >= capacity_) {
      index_.erase(order_.back().key);
      dropped.splice(dropped.end(), order_, std::prev(order_.end()));
    }
    order_.push_front(Entry{key, std::move(value), expires});
    index_.emplace(key, order_.begin());
  }

  // Returns the cached value, or runs load() outside the lock and stores what
  // it returns. A load that throws stores nothing. Concurrent misses may load
  // twice; the later store wins, which keeps the cache consistent without
  // holding a lock while the loader does I/O.
  template <class Loader>
  Value get_or_load(const Key& key, Loader&& load) {
    if (auto hit = get(key)) return std::move(*hit);
    Value value = load();
    put(key, value);
    return value;
  }

  void clear() {
    std::list<Entry> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    index_.clear();
    dropped.swap(order_);
  }

  size_t size() {
    std::list<Entry> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    expire_locked(dropped);
    return index_.size();
  }

 private:
  struct Entry {
    Key key;
    Value value;
    typename Clock::time_point expires;
  };

  // Moves expired entries to `dropped`, so that values (which may be Python
  // objects with arbitrary finalizers) are destroyed outside the lock.
  void expire_locked(std::list<Entry>& dropped) {
    auto now = Clock::now();
    for (auto it = order_.begin(); it != order_.end();) {
      auto next = std::next(it);
      if (now >= it->expires) {
        index_.erase(it->key);
        dropped.splice(dropped.end(), order_, it);
      }
      it = next;
    }
  }

  size_t capacity_;
  typename Clock::duration ttl_;
  std::mutex mutex_;
  std::list<Entry> order_;
  std::map<Key, typename std::list<Entry>::iterator> index_;
};

}  // namespace velkor
