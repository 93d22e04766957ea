#pragma once
// Records derived from large answer lists, found again by the identity of the list. Answer lists are
// shared between the tables of many queries (the kept evaluations of a test run, the rules of one
// policy), so what one query derives from a list serves the next ones. Each record holds a copy of its
// list: while the record lives, the list's address is not reused and nobody changes the list in place (a
// change clones a shared list). Records are replaced oldest first once there are `capacity` of them.

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zarn_core/qe/rc.hpp"
#include "zarn_core/qe/stream.hpp"
#include "zarn_core/qe/table.hpp"

namespace zarn_core::qe {

template <class Record> class KeptByList {
public:
    explicit KeptByList(std::size_t capacity) : capacity_(capacity) {}
    KeptByList(const KeptByList&) = delete;
    KeptByList& operator=(const KeptByList&) = delete;
    ~KeptByList() {
        if (last_of_thread().records == this)
            last_of_thread() = {};
    }

    // The records of a run last found on this thread, so that the queries of a run find theirs without
    // looking the type up among the run's attachments. Records go with their run on the run's own thread,
    // which forgets them then: a later run at the same address is never taken for it.
    struct Last {
        const void* run = nullptr;
        KeptByList* records = nullptr;
    };
    static Last& last_of_thread() {
        thread_local Last last;
        return last;
    }

    // The record of `list`, made empty when missing. Valid until the next call of `of`.
    Record& of(const CowVec<State>& list) {
        const void* address = &list.get();
        if (auto it = index_.find(address); it != index_.end())
            return slots_[it->second].second;
        std::size_t at = slots_.size();
        if (at < capacity_) {
            slots_.emplace_back(list, Record{});
        } else {
            at = oldest_;
            oldest_ = (oldest_ + 1) % capacity_;
            index_.erase(&slots_[at].first.get());
            slots_[at] = {list, Record{}};
        }
        index_.emplace(address, at);
        return slots_[at].second;
    }

private:
    std::size_t capacity_;
    std::vector<std::pair<CowVec<State>, Record>> slots_;
    std::unordered_map<const void*, std::size_t> index_;
    std::size_t oldest_ = 0;
};

// The kept records of the current thread: while a test run is alive on the thread, those of the innermost
// run (its assertions meet a few dozen lists over and over; the records go with the run), else a few of
// the thread's own.
template <class Record> KeptByList<Record>& kept_records() {
    constexpr std::size_t kPerRun = 256;
    constexpr std::size_t kPerThread = 32;
    if (auto* run = rules::EvaluationReuse::active()) {
        auto& last = KeptByList<Record>::last_of_thread();
        if (last.run != run)
            last = {run, &run->attachment<KeptByList<Record>>(kPerRun)};
        return *last.records;
    }
    thread_local KeptByList<Record> own(kPerThread);
    return own;
}

} // namespace zarn_core::qe
