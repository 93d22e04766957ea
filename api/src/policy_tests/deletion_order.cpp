// Deletion suggestions: the ordering of all subsets of the removals, generated directly.

#include "policy_tests/deletion_order.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace api::policy_tests {

namespace {

// Deletions of the preferred kinds, most preferred first: granted permissions, then permissions, roles
// and relations; everything else last.
constexpr std::array<std::string_view, 4> kPreferredPredicates{"allow", "has_permission", "has_role",
                                                               "has_relation"};
constexpr std::size_t kOtherClass = kPreferredPredicates.size();

std::size_t class_of(const facts::ConcreteFact& fact) {
    if (fact.args.size() == 3)
        for (std::size_t i = 0; i < kPreferredPredicates.size(); ++i)
            if (fact.predicate == kPreferredPredicates[i])
                return i;
    return kOtherClass;
}

// Lists the deletion suggestions in preference order: fewer deletions first; among equally many, more
// deletions of the preferred kinds (compared kind by kind); then the suggestions in adjustment order.
//
// Every kept solution may lose any subset of the setup facts it uses, so the distinct deletion sets are
// exactly the subsets of the union of those facts. Rather than materialising all of them (a test with
// twenty setup facts has a million), the subsets are generated directly in the final order and
// generation stops at `limit`.
class DeletionOrder {
public:
    DeletionOrder(std::vector<SetupFactAdjustment> removals, std::size_t limit)
        : items_(std::move(removals)), limit_(limit) {
        std::sort(items_.begin(), items_.end());
        items_.erase(std::unique(items_.begin(), items_.end()), items_.end());
        classes_.reserve(items_.size());
        for (const auto& item : items_)
            classes_.push_back(class_of(item.fact()));
        // available_[i][c]: items of class c at index i or later.
        available_.assign(items_.size() + 1, {});
        for (std::size_t i = items_.size(); i-- > 0;) {
            available_[i] = available_[i + 1];
            ++available_[i][classes_[i]];
        }
    }

    std::vector<Suggestion> run() {
        for (std::size_t size = 0; size <= items_.size() && out_.size() < limit_; ++size)
            by_counts(size, 0, {});
        return std::move(out_);
    }

private:
    using Counts = std::array<std::size_t, kOtherClass + 1>;

    // Chooses how many deletions of each class, from the most preferred mix down.
    void by_counts(std::size_t remaining, std::size_t cls, Counts counts) {
        if (out_.size() >= limit_)
            return;
        if (cls == kOtherClass) {
            if (remaining > available_[0][kOtherClass])
                return;
            counts[kOtherClass] = remaining;
            picked_.clear();
            pick(0, counts);
            return;
        }
        for (std::size_t n = std::min(remaining, available_[0][cls]) + 1; n-- > 0;) {
            counts[cls] = n;
            by_counts(remaining - n, cls + 1, counts);
            if (out_.size() >= limit_)
                return;
        }
    }

    // The subsets with exactly `need` items of each class, in lexicographic order: the smallest item
    // that still leaves enough of every class after it comes first.
    void pick(std::size_t from, Counts need) {
        if (out_.size() >= limit_)
            return;
        bool done = true;
        for (std::size_t n : need)
            done = done && n == 0;
        if (done) {
            Suggestion s;
            for (std::size_t i : picked_)
                s.insert(items_[i]);
            out_.push_back(std::move(s));
            return;
        }
        for (std::size_t i = from; i < items_.size(); ++i) {
            const std::size_t c = classes_[i];
            if (need[c] == 0)
                continue;
            --need[c];
            bool feasible = true;
            for (std::size_t k = 0; k < need.size(); ++k)
                feasible = feasible && need[k] <= available_[i + 1][k];
            if (feasible) {
                picked_.push_back(i);
                pick(i + 1, need);
                picked_.pop_back();
                if (out_.size() >= limit_)
                    return;
            }
            ++need[c];
            // Once even this item's whole class after it cannot cover what is needed, no later start
            // can either.
            bool any_left = true;
            for (std::size_t k = 0; k < need.size(); ++k)
                any_left = any_left && need[k] <= available_[i + 1][k];
            if (!any_left)
                return;
        }
    }

    std::vector<SetupFactAdjustment> items_;
    std::vector<std::size_t> classes_;
    std::vector<Counts> available_;
    std::vector<std::size_t> picked_;
    std::vector<Suggestion> out_;
    std::size_t limit_;
};

} // namespace

std::vector<Suggestion> ordered_deletions(std::vector<SetupFactAdjustment> removals, std::size_t limit) {
    return DeletionOrder(std::move(removals), limit).run();
}

} // namespace api::policy_tests
