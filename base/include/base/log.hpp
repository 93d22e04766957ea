#pragma once

// The program's logging facade: events with a level, a target (the module path
// of the code that logs, e.g. "cli::commands::offline", or "http" for the
// request log), a message and named fields; and spans that give the events
// logged inside them their context. Every component logs through it. Events go
// to the subscriber that the program installs at start-up; before that, and
// whenever the subscriber turns a level off for a target, nothing is formatted:
// the format arguments and field values are only read once the event is known
// to be written. A value that is costly to build is passed as `lazy(...)`.
//
//     base::log::debug(kTarget, {{"policy", text}}, "setup_zarn_sources");
//     base::log::trace(kTarget, "rewrite {}", base::log::lazy([&] { return to_zarn(term); }));
//     base::log::Span span(Level::Info, kTarget, "validate_sources");

#include <atomic>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace base::log {

enum class Level { Trace, Debug, Info, Warn, Error };

std::string_view to_string(Level level); // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

// The service client's request and retry log, shown at DEBUG by --debug-http.
inline constexpr std::string_view kHttpTarget = "http";
// The HTTP transport's own diagnostics: WARN and above, whatever the options.
inline constexpr std::string_view kHttpTransportTarget = "http::transport";

// A named value, as written.
struct Field {
    std::string name;
    std::string value;
};

// A named value of an event, written with `{}` only when the event is.
class FieldRef {
public:
    template <class T>
    FieldRef(std::string_view name, const T& value)
        : name_(name), value_(&value), format_([](std::string& out, const void* v) {
              fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(v));
          }) {}

    std::string_view name() const { return name_; }
    void format_value(std::string& out) const { format_(out, value_); }

private:
    std::string_view name_;
    const void* value_;
    void (*format_)(std::string&, const void*);
};

// Written inline in the call, `{{"name", value}, ...}`: the list refers to its
// values and lives as long as the call's full expression.
using Fields = std::initializer_list<FieldRef>;

// A value computed by `make()` when, and only when, it is formatted.
template <class F> struct Lazy { F make; };
template <class F> Lazy<F> lazy(F make) {
    return Lazy<F>{std::move(make)};
}

struct SpanRecord {
    std::string name;
    std::vector<Field> fields;
};

struct EventView {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
    std::span<const SpanRecord> spans; // the spans entered on this thread, outermost first
};

// Where events go: decides which levels and targets are on, and writes events.
class Subscriber {
public:
    // `lowest`: no target is on below this level. The facade tests it in line before it asks `enabled`,
    // because the engine asks whether its trace events are on at nearly every step.
    explicit Subscriber(Level lowest = Level::Trace) : lowest_(lowest) {}
    virtual ~Subscriber() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void event(const EventView& event) = 0;
    Level lowest() const noexcept { return lowest_; }

private:
    Level lowest_;
};

// Installs the subscriber for the rest of the process (it is never freed:
// threads may log until the very end). Only the first installation succeeds;
// a later one fails with the reason and changes nothing.
std::expected<void, std::string> set_global_default(std::unique_ptr<Subscriber> subscriber);

// Sends every thread's events to `subscriber` while alive, in place of the
// installed one, then restores it. For tests that look at what was logged.
class ScopedDefault {
public:
    explicit ScopedDefault(Subscriber& subscriber);
    ~ScopedDefault();
    ScopedDefault(const ScopedDefault&) = delete;
    ScopedDefault& operator=(const ScopedDefault&) = delete;

private:
    Subscriber* previous_;
};

namespace detail {
// The subscriber events go to now: the installed one, or a ScopedDefault's stand-in.
extern std::atomic<Subscriber*> g_current;
} // namespace detail

namespace detail {
inline bool accepts(const Subscriber* s, Level level, std::string_view target) {
    return s != nullptr && level >= s->lowest() && s->enabled(level, target);
}
} // namespace detail

inline bool enabled(Level level, std::string_view target) {
    return detail::accepts(detail::g_current.load(std::memory_order_acquire), level, target);
}

// Writes an event whose message and fields are already text, if `enabled`;
// an empty message leaves only the fields.
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});

namespace detail {
void emit_formatted(Level level, std::string_view target, Fields fields, fmt::string_view format,
                    fmt::format_args args);
}

template <class... Args>
void event(Level level, std::string_view target, Fields fields, fmt::format_string<Args...> format,
           Args&&... args) {
    if (enabled(level, target))
        detail::emit_formatted(level, target, fields, format, fmt::make_format_args(args...));
}
template <class... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(level, target))
        detail::emit_formatted(level, target, {}, format, fmt::make_format_args(args...));
}

template <class... Args>
void trace(std::string_view target, Fields fields, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Trace, target, fields, f, std::forward<Args>(args)...);
}
template <class... Args> void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Trace, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, Fields fields, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Debug, target, fields, f, std::forward<Args>(args)...);
}
template <class... Args> void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, Fields fields, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Info, target, fields, f, std::forward<Args>(args)...);
}
template <class... Args> void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, Fields fields, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Warn, target, fields, f, std::forward<Args>(args)...);
}
template <class... Args> void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, Fields fields, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Error, target, fields, f, std::forward<Args>(args)...);
}
template <class... Args> void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Error, target, f, std::forward<Args>(args)...);
}

// A span on the current thread, entered for the lifetime of the object when
// its level is enabled for its target. Fields may be filled in later with
// `record` (a field declared empty shows nothing until then).
class Span {
public:
    Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    bool entered() const { return depth_ != kNotEntered; }
    void record(std::string_view field, std::string value);

private:
    static constexpr std::size_t kNotEntered = static_cast<std::size_t>(-1);
    std::size_t depth_ = kNotEntered;
};

} // namespace base::log

template <class F> struct fmt::formatter<base::log::Lazy<F>> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <class Context> auto format(const base::log::Lazy<F>& value, Context& ctx) const {
        auto made = value.make();
        return fmt::format_to(ctx.out(), "{}", made);
    }
};
