/*
 * Sends each event to a single process-wide subscriber, together with the calling thread's stack
 * of open spans. Installing a global default and opening a ScopedDefault both write the same
 * atomic pointer, which emit loads once per event. Spans push a record on construction and cut the
 * stack back on destruction, so they have to end on the thread that opened them.
 */
#include "base/log.hpp"

#include <atomic>
#include <mutex>

namespace base::log {

namespace {

// Installed once and never freed; a ScopedDefault may stand in for it.
std::atomic<Subscriber*> g_installed{nullptr};
std::mutex g_install_mutex;

thread_local std::vector<SpanRecord> t_spans;

} // namespace

namespace detail {
std::atomic<Subscriber*> g_current{nullptr};
} // namespace detail

namespace {

using detail::g_current;

Subscriber* current() {
    return g_current.load(std::memory_order_acquire);
}

} // namespace

std::string_view to_string(Level level) {
    switch (level) {
    case Level::Trace:
        return "TRACE";
    case Level::Debug:
        return "DEBUG";
    case Level::Info:
        return "INFO";
    case Level::Warn:
        return "WARN";
    case Level::Error:
        return "ERROR";
    }
    return "";
}

// The lock makes the check and the store one step, so of two racing callers one gets the error. On
// that path the rejected subscriber is still owned by the argument and is destroyed with it.
std::expected<void, std::string> set_global_default(std::unique_ptr<Subscriber> subscriber) {
    std::lock_guard lock(g_install_mutex);
    if (g_installed.load(std::memory_order_acquire) != nullptr)
        return std::unexpected("a global default trace dispatcher has already been set");
    Subscriber* installed = subscriber.release();
    g_installed.store(installed, std::memory_order_release);
    Subscriber* expected = nullptr;
    // A test's stand-in keeps its place; the installed one takes over when it ends.
    g_current.compare_exchange_strong(expected, installed, std::memory_order_acq_rel);
    return {};
}

ScopedDefault::ScopedDefault(Subscriber& subscriber)
    : previous_(g_current.exchange(&subscriber, std::memory_order_acq_rel)) {}

ScopedDefault::~ScopedDefault() {
    Subscriber* previous = previous_;
    if (previous == nullptr)
        previous = g_installed.load(std::memory_order_acquire);
    g_current.store(previous, std::memory_order_release);
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    Subscriber* s = current();
    if (!detail::accepts(s, level, target))
        return;
    s->event(EventView{level, target, message, fields, t_spans});
}

namespace detail {

// Values and message are rendered before emit asks the subscriber, so calling this for a level
// that is off still pays for the formatting.
void emit_formatted(Level level, std::string_view target, Fields fields, fmt::string_view format,
                    fmt::format_args args) {
    std::vector<Field> written;
    written.reserve(fields.size());
    for (const FieldRef& f : fields) {
        Field& field = written.emplace_back(Field{std::string(f.name()), {}});
        f.format_value(field.value);
    }
    emit(level, target, fmt::vformat(format, args), written);
}

} // namespace detail

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
    // Returning here pushes nothing, so later spans nest as if this one did not exist.
    if (!enabled(level, target))
        return;
    // Fields declared without a value show once they are recorded.
    std::erase_if(fields, [](const Field& f) { return f.value.empty(); });
    // Taken before the push, so it is the index of this span's own record: 2 when two spans are
    // already open.
    depth_ = t_spans.size();
    t_spans.push_back({std::string(name), std::move(fields)});
}

// The size check keeps resize from growing the stack with blank records when an outer span ended
// first.
Span::~Span() {
    if (entered() && t_spans.size() > depth_)
        t_spans.resize(depth_);
}

// Overwrites a field of the same name in place, otherwise appends it after the existing ones.
void Span::record(std::string_view field, std::string value) {
    if (!entered() || depth_ >= t_spans.size())
        return;
    auto& fields = t_spans[depth_].fields;
    for (Field& f : fields) {
        if (f.name == field) {
            f.value = std::move(value);
            return;
        }
    }
    fields.push_back({std::string(field), std::move(value)});
}

} // namespace base::log
