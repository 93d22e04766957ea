#pragma once
// Helpers shared by the engine tests: a log capture and a few value shorthands.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "qe/log.hpp"
#include "zarn_core/qe/stream.hpp"

namespace qe_test {

using namespace zarn_core::qe;

struct Event {
    spdlog::level::level_enum level;
    std::string text;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Event> events;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        events.push_back(Event{msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

// Captures the engine's events at `level` and above while alive, in place of its usual output.
class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace)
        : logger_(log::stream_log()), sink_(std::make_shared<CaptureSink>()), old_level_(logger_.level()) {
        old_sinks_.swap(logger_.sinks());
        logger_.sinks().push_back(sink_);
        logger_.set_level(level);
    }
    ~LogCapture() {
        logger_.sinks().swap(old_sinks_);
        logger_.set_level(old_level_);
    }
    const std::vector<Event>& events() const { return sink_->events; }
    std::vector<std::string> texts(spdlog::level::level_enum level) const {
        std::vector<std::string> out;
        for (const auto& e : sink_->events) {
            if (e.level == level)
                out.push_back(e.text);
        }
        return out;
    }

private:
    spdlog::logger& logger_;
    std::shared_ptr<CaptureSink> sink_;
    spdlog::level::level_enum old_level_;
    std::vector<spdlog::sink_ptr> old_sinks_;
};

inline Val num(std::int64_t n) {
    return Val::num(n);
}
inline Val str(std::string s) {
    return Val::str(std::move(s));
}
inline Val var(const Nom& n) {
    return Val::var(n);
}
inline Val lit(std::string_view tag, std::string id) {
    return Val::literal(Sym(tag), std::move(id));
}

} // namespace qe_test
