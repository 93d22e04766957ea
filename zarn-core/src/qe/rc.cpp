/*
 * Each Nom takes a fresh serial and its text's first eight bytes packed high byte first, so
 * prefixes compare as integers the way texts compare as bytes; equal prefixes are settled by the
 * whole text, then by serial.
 */
#include "zarn_core/qe/rc.hpp"

#include "zarn_core/qe/val.hpp"

namespace zarn_core::qe {

namespace val {

namespace {
std::atomic<std::uint64_t> next_serial{1};
}

namespace {
std::uint64_t text_prefix(std::string_view text) {
    std::uint64_t p = 0;
    // Short text is padded with zero bytes: "ab" gives 0x6162000000000000, below "abc" at
    // 0x6162630000000000.
    for (std::size_t i = 0; i < 8; ++i)
        p = (p << 8) | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
    return p;
}
} // namespace

Nom::Nom(std::string_view text) : Nom(Rc<std::string>::make(text), text_prefix(text)) {}

Nom::Nom(Rc<std::string> text, std::uint64_t prefix)
    : data_(Rc<Data>::make(
          Data{std::move(text), next_serial.fetch_add(1, std::memory_order_relaxed), prefix})) {}

std::strong_ordering Nom::compare_past_prefix(const Nom& a, const Nom& b) noexcept {
    if (!a.data_->text.same(b.data_->text)) {
        int c = a.name().compare(b.name());
        if (c != 0)
            return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return a.serial() <=> b.serial();
}

} // namespace val

} // namespace zarn_core::qe
