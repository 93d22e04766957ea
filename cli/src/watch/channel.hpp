#pragma once

// An unbounded queue between threads: any number of senders, one receiver. Closing it wakes the
// receiver, which then drains what is left and sees the end.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace cli::watch {

template <class T> class Channel {
public:
    enum class Status { Item, Empty, Closed };

    // False once the channel is closed.
    bool send(T item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_)
                return false;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    // The next item, waiting for it; nothing once the channel is closed and drained.
    std::optional<T> receive() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !items_.empty() || closed_; });
        return take(lock);
    }

    // The next item if one arrives before `deadline`; `status` tells an empty from a closed channel.
    std::optional<T> receive_until(std::chrono::steady_clock::time_point deadline, Status* status = nullptr) {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; });
        if (status != nullptr)
            *status = !items_.empty() ? Status::Item : closed_ ? Status::Closed : Status::Empty;
        return take(lock);
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (items_.empty())
            return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

} // namespace cli::watch
