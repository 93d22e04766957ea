#pragma once

// Proposed edits of a policy test's setup block: add a fact, or remove one of
// its facts. A suggestion is an ordered set of them that together would make a
// failed assertion pass.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <variant>

#include "api/facts.hpp"
#include "api/json.hpp"

namespace api {

// A place in policy text, both counted from 0; the column counts characters,
// not bytes.
struct Position {
    std::uint64_t line = 0;
    std::uint64_t column = 0;

    friend bool operator==(const Position&, const Position&) = default;
    friend auto operator<=>(const Position&, const Position&) = default;
};

// A span: the first character's position and the position just after the last.
struct Location {
    Position start;
    Position end;

    friend bool operator==(const Location&, const Location&) = default;
    friend auto operator<=>(const Location&, const Location&) = default;
};

// The location of the byte span [start, end) of `text`. Offsets past the end
// of the text are clamped to it.
Location location_of(std::string_view text, std::size_t start, std::size_t end);

struct SetupFactAdjustment {
    struct Add {
        facts::ConcreteFact fact;
        // Spans the setup block's existing facts.
        Location setup_block_location;

        friend bool operator==(const Add&, const Add&) = default;
        friend auto operator<=>(const Add&, const Add&) = default;
    };
    struct Remove {
        facts::ConcreteFact fact;
        // Spans the fact's own text.
        Location fact_location;

        friend bool operator==(const Remove&, const Remove&) = default;
        friend auto operator<=>(const Remove&, const Remove&) = default;
    };

    // Every Add sorts before every Remove; then by fact, then by location.
    std::variant<Add, Remove> value;

    static SetupFactAdjustment add(facts::ConcreteFact fact, Location setup_block_location) {
        return {Add{std::move(fact), setup_block_location}};
    }
    static SetupFactAdjustment remove(facts::ConcreteFact fact, Location fact_location) {
        return {Remove{std::move(fact), fact_location}};
    }

    const facts::ConcreteFact& fact() const {
        return std::visit([](const auto& v) -> const facts::ConcreteFact& { return v.fact; }, value);
    }
    const Location& location() const;

    friend bool operator==(const SetupFactAdjustment&, const SetupFactAdjustment&) = default;
    friend auto operator<=>(const SetupFactAdjustment&, const SetupFactAdjustment&) = default;
};

// Adjustments in adjustment order; equal ones collapse. Suggestions compare
// element by element, a proper prefix first.
using Suggestion = std::set<SetupFactAdjustment>;

} // namespace api

template <> struct std::hash<api::SetupFactAdjustment> {
    std::size_t operator()(const api::SetupFactAdjustment& adjustment) const noexcept;
};

namespace api::json {

// A position is [line, column].
template <> struct Codec<api::Position> {
    static Status decode(Source& s, api::Position& out);
    template <class W> static void encode(W& w, const api::Position& v) {
        w.begin_array();
        w.u64(v.line);
        w.u64(v.column);
        w.end_array();
    }
};

// A location is [start, end].
template <> struct Codec<api::Location> {
    static Status decode(Source& s, api::Location& out);
    template <class W> static void encode(W& w, const api::Location& v) {
        w.begin_array();
        Codec<api::Position>::encode(w, v.start);
        Codec<api::Position>::encode(w, v.end);
        w.end_array();
    }
};

// Externally tagged: {"add": {"fact": ..., "setup_block_location": ...}} or
// {"remove": {"fact": ..., "fact_location": ...}}.
template <> struct Codec<api::SetupFactAdjustment> {
    static Status decode(Source& s, api::SetupFactAdjustment& out);
    template <class W> static void encode(W& w, const api::SetupFactAdjustment& v) {
        const bool add = std::holds_alternative<api::SetupFactAdjustment::Add>(v.value);
        w.begin_object();
        w.key(add ? "add" : "remove");
        w.begin_object();
        w.key("fact");
        Codec<api::facts::ConcreteFact>::encode(w, v.fact());
        w.key(add ? "setup_block_location" : "fact_location");
        Codec<api::Location>::encode(w, v.location());
        w.end_object();
        w.end_object();
    }
};

} // namespace api::json
