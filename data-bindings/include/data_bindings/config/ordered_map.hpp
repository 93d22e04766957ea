#pragma once

// A map that keeps the order in which keys were first inserted. A key inserted again keeps its place
// and takes the new value, as the configuration's `facts` and `collections` maps demand.

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace data_bindings {

template <class K, class V, class Hash = std::hash<K>> class OrderedMap {
public:
    using value_type = std::pair<K, V>;

    void insert_or_assign(K key, V value) {
        auto [it, inserted] = index_.try_emplace(key, entries_.size());
        if (inserted)
            entries_.emplace_back(std::move(key), std::move(value));
        else
            entries_[it->second].second = std::move(value);
    }
    const V* find(const K& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    V* find(const K& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    bool contains(const K& key) const { return index_.contains(key); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    auto begin() { return entries_.begin(); }
    auto end() { return entries_.end(); }

    friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.entries_ == b.entries_; }

private:
    std::vector<value_type> entries_;
    std::unordered_map<K, std::size_t, Hash> index_;
};

} // namespace data_bindings
