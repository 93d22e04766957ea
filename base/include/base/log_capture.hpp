#pragma once

// A subscriber that keeps the events it is sent, for tests that look at what
// was logged: each one as its level, target, text ("message name=value…") and
// enclosing spans.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace base::log {

class Capture : public Subscriber {
public:
    struct Event {
        Level level;
        std::string target;
        std::string text;
        std::string spans; // the enclosing spans, as text lines show them: "outer:inner{a=1}:"
    };

    // Captures events at `level` and above whose target begins with
    // `target_prefix`, from every thread, while alive.
    explicit Capture(Level level = Level::Trace, std::string target_prefix = {})
        : level_(level), prefix_(std::move(target_prefix)), scope_(*this) {}

    bool enabled(Level level, std::string_view target) const override {
        return level >= level_ && target.starts_with(prefix_);
    }
    void event(const EventView& e) override {
        std::string text(e.message);
        for (const Field& f : e.fields) {
            if (!text.empty())
                text += ' ';
            text += f.name + '=' + f.value;
        }
        std::string spans;
        for (const SpanRecord& span : e.spans) {
            spans += span.name;
            if (!span.fields.empty()) {
                spans += '{';
                for (std::size_t i = 0; i < span.fields.size(); ++i)
                    spans += (i == 0 ? "" : " ") + span.fields[i].name + '=' + span.fields[i].value;
                spans += '}';
            }
            spans += ':';
        }
        std::lock_guard lock(mutex_);
        events_.push_back({e.level, std::string(e.target), std::move(text), std::move(spans)});
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The texts of the events at exactly `level`, in order.
    std::vector<std::string> texts(Level level) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const Event& e : events_) {
            if (e.level == level)
                out.push_back(e.text);
        }
        return out;
    }

private:
    Level level_;
    std::string prefix_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    ScopedDefault scope_;
};

} // namespace base::log
