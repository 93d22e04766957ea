#include "zarn_core/qe/signatures.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <unordered_map>

#include "quick_hash.hpp"
#include "zarn_ast/formatting.hpp"
#include "zarn_core/qe/static_facts.hpp"

namespace zarn_core::qe::signatures {

Parameter Parameter::from(const Val& v) {
    switch (v.kind()) {
    case ValKind::Var:
        return free();
    case ValKind::BindParam:
        return type(v.as_bind_param()->type_);
    case ValKind::CurrentUnixTime: {
        static const Sym kInteger("Integer");
        return type(kInteger);
    }
    default:
        return concrete(*to_concrete(v));
    }
}

Parameter Parameter::from(const Substitution& s) {
    if (s.val() && !s.val()->is_var())
        return from(*s.val());
    if (s.type())
        return type(*s.type());
    return free();
}

std::strong_ordering operator<=>(const Parameter& a, const Parameter& b) {
    if (a.value.index() != b.value.index())
        return a.value.index() <=> b.value.index();
    if (const auto* x = std::get_if<zarn_ast::terms::ConcreteValue>(&a.value))
        return *x <=> std::get<zarn_ast::terms::ConcreteValue>(b.value);
    if (const auto* x = std::get_if<Parameter::Type>(&a.value))
        return *x <=> std::get<Parameter::Type>(b.value);
    return std::strong_ordering::equal;
}

std::string debug(const Parameter& p) {
    if (const auto* c = std::get_if<zarn_ast::terms::ConcreteValue>(&p.value))
        return "Concrete(" + zarn_ast::formatting::debug(*c) + ")";
    if (const auto* t = std::get_if<Parameter::Type>(&p.value)) {
        std::string out = "Type(";
        val::write_quoted(out, t->name.view());
        return out + ")";
    }
    return "Free";
}

std::string display(const Parameter& p) {
    if (const auto* c = std::get_if<zarn_ast::terms::ConcreteValue>(&p.value))
        return zarn_ast::formatting::display(*c);
    if (const auto* t = std::get_if<Parameter::Type>(&p.value))
        return t->name.text();
    return "_";
}

std::strong_ordering operator<=>(const Signature& a, const Signature& b) {
    if (const auto c = a.name <=> b.name; c != 0)
        return c;
    return std::lexicographical_compare_three_way(a.parameters.begin(), a.parameters.end(),
                                                  b.parameters.begin(), b.parameters.end());
}

namespace {

// Lists shorter than this sort by their signatures directly.
constexpr std::size_t kRankedFrom = 64;

// Each signature of `list` as integers in one flat vector: the rank of its name, then the rank of each
// parameter, ranks agreeing with the order of names and of parameters (equal ones ranked alike). Compared as
// lists of integers, two signatures order as they do themselves: a large list's sort then compares its few
// names and values as texts once each instead of at every step.
struct RankedSignatures {
    std::vector<std::uint32_t> ranks;
    // Where each signature's ranks begin; one more at the end.
    std::vector<std::size_t> begin;

    explicit RankedSignatures(const SignatureList& list) {
        struct PointedHash {
            std::size_t operator()(const Parameter* p) const noexcept { return ParameterHash{}(*p); }
        };
        struct PointedEqual {
            bool operator()(const Parameter* a, const Parameter* b) const noexcept { return *a == *b; }
        };
        std::unordered_map<Sym, std::uint32_t> name_at;
        std::unordered_map<const Parameter*, std::uint32_t, PointedHash, PointedEqual> parameter_at;
        std::vector<Sym> names;
        std::vector<const Parameter*> parameters;
        // First the position of each name and parameter among the distinct ones.
        begin.reserve(list.size() + 1);
        for (const Signature& s : list) {
            begin.push_back(ranks.size());
            ranks.push_back(
                name_at.try_emplace(s.name, static_cast<std::uint32_t>(name_at.size())).first->second);
            if (ranks.back() == names.size())
                names.push_back(s.name);
            for (const Parameter& p : s.parameters) {
                ranks.push_back(parameter_at.try_emplace(&p, static_cast<std::uint32_t>(parameter_at.size()))
                                    .first->second);
                if (ranks.back() == parameters.size())
                    parameters.push_back(&p);
            }
        }
        begin.push_back(ranks.size());
        // Then the rank of each position.
        const auto rank_of = [](const auto& distinct, auto less) {
            std::vector<std::uint32_t> order(distinct.size());
            for (std::size_t i = 0; i < order.size(); ++i)
                order[i] = static_cast<std::uint32_t>(i);
            std::sort(order.begin(), order.end(),
                      [&](std::uint32_t a, std::uint32_t b) { return less(distinct[a], distinct[b]); });
            std::vector<std::uint32_t> rank(distinct.size());
            std::uint32_t r = 0;
            for (std::size_t i = 0; i < order.size(); ++i) {
                if (i > 0 && less(distinct[order[i - 1]], distinct[order[i]]))
                    ++r;
                rank[order[i]] = r;
            }
            return rank;
        };
        const auto name_rank = rank_of(names, [](Sym a, Sym b) { return a.view() < b.view(); });
        const auto parameter_rank =
            rank_of(parameters, [](const Parameter* a, const Parameter* b) { return *a < *b; });
        for (std::size_t i = 0; i + 1 < begin.size(); ++i) {
            ranks[begin[i]] = name_rank[ranks[begin[i]]];
            for (std::size_t k = begin[i] + 1; k < begin[i + 1]; ++k)
                ranks[k] = parameter_rank[ranks[k]];
        }
    }

    std::strong_ordering compare(std::size_t a, std::size_t b) const {
        return std::lexicographical_compare_three_way(
            ranks.begin() + static_cast<std::ptrdiff_t>(begin[a]),
            ranks.begin() + static_cast<std::ptrdiff_t>(begin[a + 1]),
            ranks.begin() + static_cast<std::ptrdiff_t>(begin[b]),
            ranks.begin() + static_cast<std::ptrdiff_t>(begin[b + 1]));
    }
};

} // namespace

void sort_unique(SignatureList& list) {
    // Signatures are sorted by position and moved once: swapping them in place costs more than comparing.
    std::vector<std::uint32_t> order(list.size());
    for (std::size_t i = 0; i < list.size(); ++i)
        order[i] = static_cast<std::uint32_t>(i);
    SignatureList out;
    out.reserve(order.size());
    if (list.size() < kRankedFrom) {
        std::sort(order.begin(), order.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return list[a] < list[b]; });
        for (std::uint32_t i : order) {
            // In order, a signature equal to the one before it is not less than it.
            if (out.empty() || out.back() < list[i])
                out.push_back(std::move(list[i]));
        }
    } else {
        const RankedSignatures ranked(list);
        std::sort(order.begin(), order.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return ranked.compare(a, b) < 0; });
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (k == 0 || ranked.compare(order[k - 1], order[k]) < 0)
                out.push_back(std::move(list[order[k]]));
        }
    }
    list = std::move(out);
}

namespace {

// One list from lists of signatures of one name, each in order and without repeats, comparing parameters
// only. The two shortest lists merge first, as in a Huffman tree: the signatures of a few large queries
// move a few times, however many small ones there are.
SignatureList merge_of_one_name(std::vector<SignatureList> lists) {
    const auto longer = [&](std::size_t a, std::size_t b) { return lists[a].size() > lists[b].size(); };
    std::vector<std::size_t> heap(lists.size());
    for (std::size_t i = 0; i < heap.size(); ++i)
        heap[i] = i;
    std::make_heap(heap.begin(), heap.end(), longer);
    const auto pop = [&] {
        std::pop_heap(heap.begin(), heap.end(), longer);
        const std::size_t i = heap.back();
        heap.pop_back();
        return i;
    };
    while (heap.size() > 1) {
        SignatureList a = std::move(lists[pop()]);
        SignatureList b = std::move(lists[pop()]);
        SignatureList merged;
        merged.reserve(a.size() + b.size());
        std::size_t i = 0, j = 0;
        while (i < a.size() && j < b.size()) {
            const auto c =
                std::lexicographical_compare_three_way(a[i].parameters.begin(), a[i].parameters.end(),
                                                       b[j].parameters.begin(), b[j].parameters.end());
            if (c > 0) {
                merged.push_back(std::move(b[j++]));
                continue;
            }
            merged.push_back(std::move(a[i++]));
            // A signature in both lists is kept once.
            if (c == 0)
                ++j;
        }
        std::move(a.begin() + static_cast<std::ptrdiff_t>(i), a.end(), std::back_inserter(merged));
        std::move(b.begin() + static_cast<std::ptrdiff_t>(j), b.end(), std::back_inserter(merged));
        lists.push_back(std::move(merged));
        heap.push_back(lists.size() - 1);
        std::push_heap(heap.begin(), heap.end(), longer);
    }
    return std::move(lists[heap.front()]);
}

} // namespace

SignatureList join(std::vector<SignatureList> lists) {
    // Signatures of different names never meet in the result's order but by their names. So each list is
    // cut into its runs of one name, the runs of each name merge by their parameters alone, and the names are
    // put in order once each: comparing names by their text at every step of a merge cost more than the
    // merge itself. Equal names are one interned symbol, so runs gather by identity.
    struct Run {
        std::size_t list, begin, end;
    };
    std::unordered_map<Sym, std::vector<Run>> runs_of;
    std::vector<Sym> names;
    std::size_t total = 0;
    for (std::size_t l = 0; l < lists.size(); ++l) {
        const SignatureList& list = lists[l];
        total += list.size();
        for (std::size_t begin = 0; begin < list.size();) {
            std::size_t end = begin + 1;
            while (end < list.size() && list[end].name == list[begin].name)
                ++end;
            const auto [at, added] = runs_of.try_emplace(list[begin].name);
            if (added)
                names.push_back(list[begin].name);
            at->second.push_back(Run{l, begin, end});
            begin = end;
        }
    }
    std::sort(names.begin(), names.end(), [](Sym a, Sym b) { return a.view() < b.view(); });

    SignatureList out;
    out.reserve(total);
    const auto move_run = [&](const Run& r, SignatureList& to) {
        auto& list = lists[r.list];
        std::move(list.begin() + static_cast<std::ptrdiff_t>(r.begin),
                  list.begin() + static_cast<std::ptrdiff_t>(r.end), std::back_inserter(to));
    };
    for (Sym name : names) {
        const std::vector<Run>& runs = runs_of.find(name)->second;
        if (runs.size() == 1) {
            move_run(runs.front(), out);
            continue;
        }
        std::vector<SignatureList> of_name(runs.size());
        for (std::size_t k = 0; k < runs.size(); ++k) {
            of_name[k].reserve(runs[k].end - runs[k].begin);
            move_run(runs[k], of_name[k]);
        }
        SignatureList merged = merge_of_one_name(std::move(of_name));
        std::move(merged.begin(), merged.end(), std::back_inserter(out));
    }
    return out;
}

std::string display(const Signature& s) {
    std::string out = s.name.text() + "(";
    for (std::size_t i = 0; i < s.parameters.size(); ++i) {
        if (i)
            out += ", ";
        out += display(s.parameters[i]);
    }
    return out + ")";
}

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t x) {
    h = (h ^ x) * 0x100000001b3ULL;
    return h ^ (h >> 31);
}

// Parameter sets and their indexes hash every string and literal id of every parameter they meet: the
// engine's quick hash reads them eight bytes at a time. Interned names bring their hash with them.
std::uint64_t text_hash(std::string_view s) {
    QuickHasher h;
    h.write(s);
    return h.finish();
}

} // namespace

std::uint64_t hash(const Parameter& p) {
    std::uint64_t h = mix(0x9e3779b97f4a7c15ULL, p.value.index());
    if (const auto* t = std::get_if<Parameter::Type>(&p.value))
        return mix(h, t->name.hash());
    const auto* v = std::get_if<zarn_ast::terms::ConcreteValue>(&p.value);
    if (!v)
        return h;
    h = mix(h, static_cast<std::uint64_t>(v->kind()));
    if (const auto* b = v->as_boolean())
        return mix(h, *b ? 1 : 0);
    if (const auto* n = v->as_number())
        return mix(h, static_cast<std::uint64_t>(*n));
    if (const auto* str = v->as_string())
        return mix(h, text_hash(*str));
    const auto* l = v->as_literal();
    return mix(mix(h, l->tag.hash()), text_hash(l->id));
}

} // namespace zarn_core::qe::signatures
