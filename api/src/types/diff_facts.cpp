/*
 * Converts fact diffs between their checked in-memory form and their wire form, prints and counts
 * them, and reads and writes the responses that carry them. On the wire, the fact type and the
 * added facts are general facts whose values may lack a type or an ID, so decoding goes through
 * `FactsDiffSerde` and `to_facts_diff`, which can refuse them. A response holds either full diffs
 * or just counts, told apart by a tag. A status response has no tag, so its cases are tried in a
 * fixed order.
 */
#include "api/diff_facts.hpp"

#include <fmt/format.h>

#include <array>

namespace api::types::diff_facts {

// One line per fact, additions first, such as `+ p(User:a, Repo:b)`. Additions are complete, so
// type and ID are written out here; removals are patterns and use their own printing.
std::string FactsDiff::to_string() const {
    std::string out;
    for (const auto& f : add) {
        out += "+ ";
        out += f.predicate;
        out.push_back('(');
        for (std::size_t k = 0; k < f.args.size(); ++k) {
            if (k)
                out += ", ";
            out += f.args[k].type;
            out.push_back(':');
            out += f.args[k].id;
        }
        out += ")\n";
    }
    for (const auto& f : remove) {
        out += "- ";
        out += f.to_string();
        out.push_back('\n');
    }
    return out;
}

// Takes the diff by value so that its strings can be moved. Only the fact type and the additions
// change form; the removals are general facts on both sides.
FactsDiffSerde FactsDiffSerde::from(FactsDiff d) {
    FactsDiffSerde out;
    out.fact_type = to_fact(std::move(d.fact_type));
    out.add.reserve(d.add.size());
    for (auto& f : d.add)
        out.add.push_back(api::facts::to_fact(std::move(f)));
    out.remove = std::move(d.remove);
    return out;
}

// The checked way back from the wire form. The fact type is converted first, then the additions in
// order, and the first failure ends the call with that error; an argument of the fact type with an
// ID but no type is one such failure. Removals may be patterns and are moved over unchecked.
std::expected<FactsDiff, api::Error> to_facts_diff(FactsDiffSerde d) {
    auto fact_type = VariableFact::try_from(std::move(d.fact_type));
    if (!fact_type)
        return std::unexpected(std::move(fact_type.error()));
    FactsDiff out;
    out.fact_type = std::move(*fact_type);
    out.add.reserve(d.add.size());
    for (auto& f : d.add) {
        auto c = ConcreteFact::try_from(std::move(f));
        if (!c)
            return std::unexpected(std::move(c.error()));
        out.add.push_back(std::move(*c));
    }
    out.remove = std::move(d.remove);
    return out;
}

// Three additions and one removal print as `+3 -1`.
std::string FactsDiffStats::to_string() const {
    return fmt::format("+{} -{}", add_count, remove_count);
}

// Callable only on an expiring response, because stored counts are moved out of it. Full diffs are
// reduced to one entry each, in order, so a diff with 3 additions and 1 removal gives counts of 3
// and 1; the background flag is then false.
std::pair<std::vector<FactsDiffStats>, bool> DiffResponse::into_counts() && {
    if (auto* counts = std::get_if<Counts>(&value))
        return {std::move(counts->stats), counts->background};
    auto& facts = std::get<Facts>(value);
    std::vector<FactsDiffStats> stats;
    stats.reserve(facts.diffs.size());
    for (auto& d : facts.diffs)
        stats.push_back(FactsDiffStats{to_fact(d.fact_type), d.add.size(), d.remove.size()});
    return {std::move(stats), false};
}

// Malformed JSON is reported by the parse step; well-formed JSON of the wrong shape fails in the
// second step, with the message of the untagged decoder below.
json::Result<DiffFactsStatusResponse> decode_status_response(std::string_view body) {
    auto content = json::parse(body, true);
    if (!content)
        return std::unexpected(std::move(content.error()));
    return json::from_content<DiffFactsStatusResponse>(*content);
}

} // namespace api::types::diff_facts

namespace api::json {

namespace {
// The position is the index passed to the decode callback: 0 selects the diffs, and the other one
// the counts.
constexpr std::array<std::string_view, 2> kDiffResponseVariants{"facts", "counts"};
constexpr std::string_view kCountsVariant = "tuple variant DiffResponse::Counts";
} // namespace

Status Codec<df::FactsDiff>::decode(Source& s, df::FactsDiff& out) {
    df::FactsDiffSerde wire;
    if (auto st = Codec<df::FactsDiffSerde>::decode(s, wire); !st)
        return st;
    auto diff = df::to_facts_diff(std::move(wire));
    // A conversion failure is passed on as a decode error that keeps only its message.
    if (!diff)
        return std::unexpected(msg::custom(std::move(diff.error().message)));
    out = std::move(*diff);
    return {};
}

// The wire form written directly: a complete fact is written exactly like a fact pattern, so the
// added facts need no conversion (and a large diff no copy).
void Codec<df::FactsDiff>::encode(Writer& w, const df::FactsDiff& v) {
    w.begin_object();
    w.key("fact_type");
    Codec<api::facts::Fact>::encode(w, api::types::to_fact(v.fact_type));
    w.key("add");
    Codec<std::vector<api::facts::ConcreteFact>>::encode(w, v.add);
    w.key("remove");
    Codec<std::vector<api::facts::Fact>>::encode(w, v.remove);
    w.end_object();
}

// What lies under "fact_types" depends on the tag: a list of diffs for "facts", or a sequence of
// two elements for "counts", the list of statistics and then the background flag.
Status Codec<df::DiffResponse>::decode(Source& s, df::DiffResponse& out) {
    return read_adjacently_tagged(
        s, "type", "fact_types", "adjacently tagged enum DiffResponse", kDiffResponseVariants,
        [&](std::size_t index, Source& content) -> Status {
            if (index == 0) {
                df::DiffResponse::Facts facts;
                if (auto st = Codec<std::vector<df::FactsDiff>>::decode(content, facts.diffs); !st)
                    return st;
                out.value = std::move(facts);
                return {};
            }
            df::DiffResponse::Counts counts;
            auto st = content.read_seq(kCountsVariant, [&](SeqAccess& seq) -> Status {
                auto stats = seq.next();
                if (!stats)
                    return std::unexpected(std::move(stats.error()));
                // An early end is reported with the number of elements already read: 0 here, 1
                // when only the flag is absent.
                if (!*stats)
                    return std::unexpected(msg::invalid_length(0, msg::with_elements(kCountsVariant, 2)));
                if (auto r = Codec<std::vector<df::FactsDiffStats>>::decode(**stats, counts.stats); !r)
                    return r;
                auto flag = seq.next();
                if (!flag)
                    return std::unexpected(std::move(flag.error()));
                if (!*flag)
                    return std::unexpected(msg::invalid_length(1, msg::with_elements(kCountsVariant, 2)));
                return (*flag)->read_bool(counts.background);
            });
            if (!st)
                return st;
            out.value = std::move(counts);
            return {};
        });
}

void Codec<df::DiffResponse>::encode(Writer& w, const df::DiffResponse& v) {
    w.begin_object();
    w.key("type");
    if (const auto* facts = std::get_if<df::DiffResponse::Facts>(&v.value)) {
        w.string("facts");
        w.key("fact_types");
        Codec<std::vector<df::FactsDiff>>::encode(w, facts->diffs);
    } else {
        const auto& counts = std::get<df::DiffResponse::Counts>(v.value);
        w.string("counts");
        w.key("fact_types");
        // The counts case has two values but a single content key, so they share an array, in the
        // order that decode reads them: `[[...], false]`.
        w.begin_array();
        Codec<std::vector<df::FactsDiffStats>>::encode(w, counts.stats);
        w.boolean(counts.background);
        w.end_array();
    }
    w.end_object();
}

Status Codec<df::DiffFactsStatusResponse>::decode(Source& s, df::DiffFactsStatusResponse& out) {
    // Untagged: the value is buffered (as a value tree) and each case tried on it in turn.
    Content::Index node = 0;
    // A source that already holds a value tree lends it and sets `node` to the place in it;
    // otherwise the value is read into `copy`, which is declared out here because `c` points to it
    // during both tries.
    const Content* c = s.buffered(node);
    Content copy;
    if (!c) {
        ContentBuilder b(true);
        if (auto st = s.read_content(b); !st)
            return st;
        copy = b.finish();
        c = &copy;
        node = copy.root();
    }
    {
        // Tried first, so input that would fit both cases becomes a `DiffResponse`. The error of a
        // failed try is dropped.
        df::DiffResponse first;
        ContentSource src(*c, node, Source::Mode::Content);
        if (Codec<df::DiffResponse>::decode(src, first)) {
            out.value = std::move(first);
            return {};
        }
    }
    {
        df::DiffFactsStatusV2 v2;
        // A fresh source over the same node: the failed first try may have read part of its own.
        ContentSource src(*c, node, Source::Mode::Content);
        if (Codec<df::DiffFactsStatusV2>::decode(src, v2)) {
            out.value = std::move(v2);
            return {};
        }
    }
    return std::unexpected(
        msg::custom("data did not match any variant of untagged enum DiffFactsStatusResponse"));
}

// Writes the held case bare, with nothing to name it, as the decoder expects.
void Codec<df::DiffFactsStatusResponse>::encode(Writer& w, const df::DiffFactsStatusResponse& v) {
    if (const auto* r = std::get_if<df::DiffResponse>(&v.value))
        Codec<df::DiffResponse>::encode(w, *r);
    else
        Codec<df::DiffFactsStatusV2>::encode(w, std::get<df::DiffFactsStatusV2>(v.value));
}

} // namespace api::json
