/*
 * Finds line and column positions for byte ranges of a policy text, and gives adjustments of setup
 * facts a location, a hash and a JSON decoder. An adjustment either adds a fact to a setup block
 * or removes one, and which location it carries depends on that case. The decoder takes the case
 * from the enum tag, then reads the fact and location from either a sequence or a map, and builds
 * the adjustment only when both are there.
 */
#include "api/setup_fact_adjustment.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include "zarn_ast/position.hpp"

namespace api {

// Turns a pair of byte offsets into positions. An offset past the end is clamped, so in a text of
// 10 bytes an `end` of 15 gives the position of offset 10.
Location location_of(std::string_view text, std::size_t start, std::size_t end) {
    auto position = [&](std::size_t offset) {
        const auto [row, column] = *zarn_ast::lexer::try_loc_to_pos(text, std::min(offset, text.size()));
        return Position{row, column};
    };
    return {position(start), position(end)};
}

// An add points at the setup block that is to receive the fact, a remove at the fact itself.
const Location& SetupFactAdjustment::location() const {
    if (const auto* add = std::get_if<Add>(&value))
        return add->setup_block_location;
    return std::get<Remove>(value).fact_location;
}

} // namespace api

std::size_t
std::hash<api::SetupFactAdjustment>::operator()(const api::SetupFactAdjustment& a) const noexcept {
    // Seeding with the case index lets an add and a remove of the same fact at the same location
    // start from different values.
    std::size_t h = a.value.index();
    // Each step also folds in shifted copies of the hash so far, so the order of the values
    // matters: swapping two arguments feeds the same strings in but normally ends in another hash.
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    const std::hash<std::string> text;
    mix(text(a.fact().predicate));
    for (const auto& arg : a.fact().args) {
        mix(text(arg.type));
        mix(text(arg.id));
    }
    const auto& location = a.location();
    for (std::uint64_t v :
         {location.start.line, location.start.column, location.end.line, location.end.column})
        mix(std::hash<std::uint64_t>{}(v));
    return h;
}

namespace api::json {

namespace {

constexpr std::array<std::string_view, 2> kVariants = {"add", "remove"};
// Indexed by the same variant number as `kVariants`: "add" goes with "setup_block_location" and
// "remove" with "fact_location". The names in the next table follow that order too.
constexpr std::array<std::string_view, 2> kLocationKeys = {"setup_block_location", "fact_location"};
constexpr std::array<std::string_view, 2> kVariantNames = {"struct variant SetupFactAdjustment::Add",
                                                           "struct variant SetupFactAdjustment::Remove"};

} // namespace

// A position is read as a bare pair, line first and column second, with no member names.
Status Codec<api::Position>::decode(Source& s, api::Position& out) {
    std::pair<Usize, Usize> pair;
    if (auto st = Codec<std::pair<Usize, Usize>>::decode(s, pair); !st)
        return st;
    out = {pair.first.value, pair.second.value};
    return {};
}

// Read as a pair of positions, start before end; the order of the two is not checked.
Status Codec<api::Location>::decode(Source& s, api::Location& out) {
    std::pair<api::Position, api::Position> pair;
    if (auto st = Codec<std::pair<api::Position, api::Position>>::decode(s, pair); !st)
        return st;
    out = {pair.first, pair.second};
    return {};
}

Status Codec<api::SetupFactAdjustment>::decode(Source& s, api::SetupFactAdjustment& out) {
    return s.read_enum(kVariants, [&](std::size_t variant, VariantAccess& access) -> Status {
        const std::string_view location_key = kLocationKeys[variant];
        const std::string_view expecting = kVariantNames[variant];
        api::facts::ConcreteFact fact;
        api::Location location;

        // Sequence form: the fact, then the location. A failed `next()` is a read error, while an
        // empty result means the sequence has ended, reported with the number of elements found so
        // far, 0 or 1.
        auto seq_body = [&](SeqAccess& elements) -> Status {
            auto first = elements.next();
            if (!first)
                return std::unexpected(std::move(first.error()));
            if (!*first)
                return std::unexpected(msg::invalid_length(0, msg::with_elements(expecting, 2)));
            if (auto st = Codec<api::facts::ConcreteFact>::decode(**first, fact); !st)
                return st;
            auto second = elements.next();
            if (!second)
                return std::unexpected(std::move(second.error()));
            if (!*second)
                return std::unexpected(msg::invalid_length(1, msg::with_elements(expecting, 2)));
            return Codec<api::Location>::decode(**second, location);
        };
        // Map form: members may come in any order. The location key of the other case counts as
        // unknown, so an "add" that carries only "fact" and "fact_location" ends with
        // "setup_block_location" reported missing.
        auto map_body = [&](MapAccess& members) -> Status {
            bool have_fact = false;
            bool have_location = false;
            for (;;) {
                auto key = members.next_key();
                if (!key)
                    return std::unexpected(std::move(key.error()));
                if (!*key)
                    break;
                const bool is_fact = **key == "fact";
                const bool is_location = **key == location_key;
                auto value = members.value();
                if (!value)
                    return std::unexpected(std::move(value.error()));
                if (!is_fact && !is_location) {
                    if (auto st = (*value)->skip(); !st)
                        return st;
                    continue;
                }
                bool& seen = is_fact ? have_fact : have_location;
                // Tested before the value is decoded, so a repeated member is an error and cannot
                // overwrite the first one.
                if (seen)
                    return std::unexpected(msg::duplicate_field(is_fact ? "fact" : location_key));
                seen = true;
                auto st = is_fact ? Codec<api::facts::ConcreteFact>::decode(**value, fact)
                                  : Codec<api::Location>::decode(**value, location);
                if (!st)
                    return st;
            }
            // With both members absent, the fact is the one reported.
            if (!have_fact)
                return std::unexpected(msg::missing_field("fact"));
            if (!have_location)
                return std::unexpected(msg::missing_field(location_key));
            return {};
        };
        // The bodies are referred to, not copied: they must outlive the call.
        const SeqBody seq = seq_body;
        const MapBody map = map_body;
        if (auto st = access.struct_variant(expecting, &seq, &map); !st)
            return st;
        // Both locals are filled by now, whichever body ran, as each body succeeds only after
        // decoding the fact and the location.
        out = variant == 0 ? api::SetupFactAdjustment::add(std::move(fact), location)
                           : api::SetupFactAdjustment::remove(std::move(fact), location);
        return {};
    });
}

} // namespace api::json
