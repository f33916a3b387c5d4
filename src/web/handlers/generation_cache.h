#pragma once
// What a page read from the store, kept and shown again while the store's
// generation (db::DB::Generation) has not moved: any commit, of this process
// or another, moves it, so a kept value is exactly what reading again would
// give. Keys name everything else the value depends on (the viewer, the
// request's values, the day).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "http/context.h"

namespace ferrix::web::handlers {

template <class Value>
class GenerationCache {
 public:
  explicit GenerationCache(size_t max_entries) : max_entries_(max_entries) {}

  // The value kept for key under that generation, or null.
  std::shared_ptr<const Value> Find(const std::string& key, uint64_t generation) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.first != generation) return nullptr;
    return it->second.second;
  }

  // Keeps value for key under generation; older generations' values make way
  // first, then everything when the cache is full of current ones.
  void Keep(const std::string& key, uint64_t generation, std::shared_ptr<const Value> value) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= max_entries_ && !entries_.contains(key)) {
      std::erase_if(entries_, [&](const auto& e) { return e.second.first != generation; });
      if (entries_.size() >= max_entries_) entries_.clear();
    }
    entries_[key] = {generation, std::move(value)};
  }

 private:
  const size_t max_entries_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::pair<uint64_t, std::shared_ptr<const Value>>> entries_;
};

// The store's generation for this request, read once and used by each of its
// kept reads (it is taken before any of them, which keeps every one exact).
// In an attempt on an I/O thread it is read without waiting; when that cannot
// be done the attempt is deferred to the pool. Empty when unknown.
template <class Store>
std::optional<uint64_t> RequestGeneration(http::Context& c, Store& store) {
  static constexpr std::string_view kKey = "ferrix.storeGeneration";
  if (const auto* known = c.GetAs<uint64_t>(kKey)) return *known;
  std::optional<uint64_t> generation;
  if (c.MayDefer()) {
    generation = store.TryGeneration();
    if (!generation) c.Defer();
  } else if (auto read = store.Generation()) {
    generation = *read;
  }
  if (generation) c.Set(std::string(kKey), *generation);
  return generation;
}

// The value for key: the kept one while the request's generation is the one
// it was kept under, else read anew by read(Value&), which says whether
// every read succeeded; only then is it kept. In an attempt on an I/O thread
// only a kept value will do: anything else defers the attempt (null is then
// returned and the caller returns at once).
template <class Value, class Store, class Read>
std::shared_ptr<const Value> ReadThrough(GenerationCache<Value>& cache, http::Context& c,
                                         Store& store, const std::string& key, Read read) {
  const auto generation = RequestGeneration(c, store);
  if (generation) {
    if (auto kept = cache.Find(key, *generation)) return kept;
  }
  if (c.MayDefer()) {
    c.Defer();
    return nullptr;
  }
  auto value = std::make_shared<Value>();
  const bool complete = read(*value);
  if (generation && complete) cache.Keep(key, *generation, value);
  return value;
}

}  // namespace ferrix::web::handlers
