#pragma once

// The process-wide log subscriber: filters events by level and target and
// writes each one to standard error, as a text line or a JSON line, with one
// write per event so that lines of different threads never interleave.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace cli::logging {

using base::log::EventView;
using base::log::Field;
using base::log::Level;
using base::log::SpanRecord;

// Targets whose level differs from the default. A directive applies to every
// target that begins with its text; the longest one that applies wins.
struct Filter {
    Level default_level = Level::Info;
    std::vector<std::pair<std::string, Level>> directives;

    Level level_for(std::string_view target) const;
    bool enabled(Level level, std::string_view target) const { return level >= level_for(target); }
    // The lowest level the filter names: below it no target needs looking up.
    Level lowest() const {
        Level lowest = default_level;
        for (const auto& d : directives)
            lowest = std::min(lowest, d.second);
        return lowest;
    }
};

struct Settings {
    std::uint8_t verbose = 0;
    bool quiet = false;
    bool debug_http = false;
    bool json = false;
    bool ansi = false; // colour and dim escapes in text lines

    bool show_time() const { return verbose >= 1 || debug_http; }
    bool show_level_and_target() const { return verbose >= 1; }
};

Filter make_filter(const Settings& settings);

// One complete line, newline included. `timestamp` is written only when the
// settings show time.
std::string format_text(const EventView& event, const Settings& settings, std::string_view timestamp);
std::string format_json(const EventView& event, const Settings& settings, std::string_view timestamp);

// The current time as RFC 3339 UTC with microseconds: 2026-12-16T09:41:21.123456Z.
std::string rfc3339_now();

// Installs the subscriber once per process; a second installation fails with
// the reason, and the first one stays.
std::expected<void, std::string> install(const Settings& settings);

// The start-up's step: settings from the global options and NO_COLOR; an
// installation failure is reported on standard error and the run goes on.
void init(std::uint8_t verbose, bool quiet, bool debug_http, bool json);

} // namespace cli::logging
