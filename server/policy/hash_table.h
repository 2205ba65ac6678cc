// String hash tables: a fixed number of buckets, chains with the newest entry first, exact
// (case-sensitive) name comparison. A newer entry therefore hides an older one of the same
// name. Used for group aliases (13 buckets), time aliases (29), server aliases (13) and module
// parameters (13).
//
// A StringTable is a value: copying it copies the entries (their values are whatever T is;
// the policy stores shared_ptr<const X> so that copies are cheap). Thread-compatible.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace policy {

// Bucket of a name: h = (c + 64 * h) mod n over its characters, read as signed 8-bit values,
// starting from 0. The result is kept in 0..n-1 also for characters above 127.
inline int StringHash(std::string_view name, int buckets) {
    long h = 0;
    for (char ch : name) {
        long c = static_cast<signed char>(ch);
        h = (c + 64 * h) % buckets;
        if (h < 0) h += buckets;
    }
    return static_cast<int>(h);
}

template <typename T>
class StringTable {
  public:
    explicit StringTable(int buckets) : buckets_(buckets) {}

    // Adds name -> value in front of its bucket's chain.
    void Insert(std::string name, T value) {
        Ensure();
        auto& chain = chains_[StringHash(name, buckets_)];
        chain.insert(chain.begin(), {std::move(name), std::move(value)});
        ++size_;
    }

    // The newest value entered under exactly this name, or null.
    const T* Find(std::string_view name) const {
        if (chains_.empty()) return nullptr;
        for (const auto& [key, value] : chains_[StringHash(name, buckets_)]) {
            if (key == name) return &value;
        }
        return nullptr;
    }

    // Every entry, bucket by bucket, newest first within a bucket.
    template <typename F>
    void ForEach(F&& f) const {
        for (const auto& chain : chains_) {
            for (const auto& [key, value] : chain) f(key, value);
        }
    }

    int size() const { return size_; }
    bool empty() const { return size_ == 0; }
    int buckets() const { return buckets_; }

  private:
    void Ensure() {
        if (chains_.empty()) chains_.resize(buckets_);
    }

    int buckets_;
    int size_ = 0;
    std::vector<std::vector<std::pair<std::string, T>>> chains_;
};

}  // namespace policy
