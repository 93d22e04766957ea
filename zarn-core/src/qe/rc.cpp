#include "zarn_core/qe/rc.hpp"

#include "log.hpp"
#include "zarn_core/qe/val.hpp"

namespace zarn_core::qe {

namespace val {

namespace {
std::atomic<std::uint64_t> next_serial{1};
}

Nom::Nom(std::string_view text)
    : data_(Rc<Data>::make(Data{std::string(text), next_serial.fetch_add(1, std::memory_order_relaxed)})) {}

} // namespace val

namespace log {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    std::string name(target);
    if (auto l = spdlog::get(name))
        return l;
    auto l = spdlog::default_logger()->clone(name);
    try {
        spdlog::register_logger(l);
    } catch (const spdlog::spdlog_ex&) {
        if (auto existing = spdlog::get(name))
            return existing;
    }
    return l;
}

} // namespace log

} // namespace zarn_core::qe
