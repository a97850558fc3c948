#pragma once

// A small map that forgets its least recently used entry once it holds `capacity` entries.
// Safe to use from several threads.
//
//   LruCache<std::string, Bytes> cache(128);
//   if (auto hit = cache.get("File.png")) return *hit;
//   cache.put("File.png", bytes);

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace pwk {

template <class Key, class Value> class LruCache {
public:
    explicit LruCache(std::size_t capacity) : capacity_(capacity) {}

    std::optional<Value> get(const Key& key) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
    }

    void put(const Key& key, Value value) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = index_.find(key);
        if (it != index_.end()) {
            it->second->second = std::move(value);
            order_.splice(order_.begin(), order_, it->second);
            return;
        }
        order_.emplace_front(key, std::move(value));
        index_.emplace(key, order_.begin());
        while (order_.size() > capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return order_.size();
    }

private:
    using Entries = std::list<std::pair<Key, Value>>;
    std::size_t capacity_;
    Entries order_;
    std::map<Key, typename Entries::iterator> index_;
    mutable std::mutex mutex_;
};

} // namespace pwk
