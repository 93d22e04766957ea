#include "zarn_core/qe/static_facts.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "resolve.hpp"
#include "zarn_ast/formatting.hpp"
#include "zarn_core/siphash.hpp"

namespace zarn_core::qe {

using zarn_ast::terms::ConcreteValue;

std::string_view type_name_of(const ConcreteValue& v) {
    switch (v.kind()) {
    case ConcreteValue::Kind::Boolean:
        return "Boolean";
    case ConcreteValue::Kind::Literal:
        return v.as_literal()->tag.view();
    case ConcreteValue::Kind::Number:
        return "Integer";
    case ConcreteValue::Kind::String:
        return "String";
    }
    return {};
}

Val to_val(const ConcreteValue& v) {
    switch (v.kind()) {
    case ConcreteValue::Kind::Boolean:
        return Val::boolean(*v.as_boolean());
    case ConcreteValue::Kind::Literal:
        return Val::literal(v.as_literal()->tag, v.as_literal()->id);
    case ConcreteValue::Kind::Number:
        return Val::num(*v.as_number());
    case ConcreteValue::Kind::String:
        return Val::str(*v.as_string());
    }
    return Val::boolean(false);
}

std::optional<ConcreteValue> to_concrete(const Val& v) {
    switch (v.kind()) {
    case ValKind::Num:
        return ConcreteValue::number(*v.as_num());
    case ValKind::Bool:
        return ConcreteValue::boolean(*v.as_bool());
    case ValKind::Str:
        return ConcreteValue::string(*v.as_str());
    case ValKind::Literal:
        return ConcreteValue::literal(zarn_ast::terms::LiteralValue{v.as_literal()->tag, v.as_literal()->id});
    default:
        return std::nullopt;
    }
}

namespace {

[[noreturn]] void out_of_bounds(std::size_t len, std::size_t index) {
    std::fputs(fmt::format("index out of bounds: the len is {} but the index is {}\n", len, index).c_str(),
               stderr);
    std::abort();
}

} // namespace

std::size_t StaticFacts::table_for(std::string_view predicate, const FactRow& row) {
    if (last_ && last_->predicate == predicate && last_->types.size() == row.size() &&
        std::equal(row.begin(), row.end(), last_->types.begin(),
                   [](const ConcreteValue& v, const std::string& t) { return type_name_of(v) == t; }))
        return last_->index;
    std::vector<std::string> types;
    types.reserve(row.size());
    for (const auto& v : row)
        types.emplace_back(type_name_of(v));
    auto& inner = tables[std::string(predicate)];
    auto it = inner.find(types);
    if (it == inner.end()) {
        facts.emplace_back();
        facts_ordered.emplace_back();
        vals_ordered_.emplace_back();
        auto& cols = columns_.emplace_back();
        cols.reserve(types.size());
        for (std::size_t k = 0; k < types.size(); ++k)
            cols.push_back(std::make_unique<LazyColumn>());
        zarn_ast::facts::FactPattern pattern{zarn_ast::terms::Symbol(predicate), {}};
        for (const auto& t : types)
            pattern.args.push_back(zarn_ast::facts::PatternArg::type(zarn_ast::terms::Symbol(t)));
        patterns.push_back(std::make_shared<const zarn_ast::facts::FactPattern>(std::move(pattern)));
        it = inner.emplace(types, StaticFactTableId{facts.size() - 1}).first;
    }
    last_ = LastTable{std::string(predicate), std::move(types), it->second.index};
    return last_->index;
}

void StaticFacts::insert(std::string_view predicate, FactRow row) {
    const std::size_t id = table_for(predicate, row);
    // Rows often come in row order (generated ids, numbered chains): one comparison with the last row
    // then places the new one, where the tree would compare it with a row at every level.
    auto& set = facts[id];
    if (set.empty() || *set.rbegin() < row)
        set.emplace_hint(set.end(), row);
    else if (!set.insert(row).second)
        return;
    const auto pos = static_cast<std::uint32_t>(facts_ordered[id].size());
    Vals vals;
    vals.reserve(row.size());
    for (std::size_t k = 0; k < row.size(); ++k) {
        vals.push_back(to_val(row[k]));
        if (LazyColumn& col = *columns_[id][k]; col.ready.load(std::memory_order_acquire))
            col.index[row[k]].push_back(pos);
    }
    vals_ordered_[id].push_back(std::move(vals));
    facts_ordered[id].push_back(std::move(row));
}

std::uint64_t StaticFacts::compute_hash() const {
    using zarn_ast::terms::hash_append;
    using zarn_ast::terms::hash_text;
    using zarn_ast::terms::hash_u64;
    SipHasher13 h;
    auto write_row = [&](const FactRow& row) {
        hash_u64(h, row.size());
        for (const auto& v : row)
            hash_append(h, v);
    };
    hash_u64(h, tables.size());
    for (const auto& [pred, inner] : tables) {
        hash_text(h, pred);
        hash_u64(h, inner.size());
        for (const auto& [types, id] : inner) {
            hash_u64(h, types.size());
            for (const auto& t : types)
                hash_text(h, t);
            hash_u64(h, id.index);
        }
    }
    hash_u64(h, facts.size());
    for (const auto& set : facts) {
        hash_u64(h, set.size());
        for (const auto& row : set)
            write_row(row);
    }
    hash_u64(h, facts_ordered.size());
    for (const auto& list : facts_ordered) {
        hash_u64(h, list.size());
        for (const auto& row : list)
            write_row(row);
    }
    hash_u64(h, patterns.size());
    for (const auto& p : patterns)
        zarn_ast::facts::hash_append(h, *p);
    return h.finish();
}

const std::vector<FactRow>& StaticFacts::rows(StaticFactTableId id) const {
    if (id.index >= facts_ordered.size())
        out_of_bounds(facts_ordered.size(), id.index);
    return facts_ordered[id.index];
}

const std::vector<Vals>& StaticFacts::row_vals(StaticFactTableId id) const {
    if (id.index >= vals_ordered_.size())
        out_of_bounds(vals_ordered_.size(), id.index);
    return vals_ordered_[id.index];
}

const std::vector<std::uint32_t>* StaticFacts::rows_with(StaticFactTableId id, std::size_t column,
                                                         const ConcreteValue& value) const {
    if (id.index >= columns_.size())
        out_of_bounds(columns_.size(), id.index);
    const auto& cols = columns_[id.index];
    if (column >= cols.size())
        return nullptr;
    LazyColumn& col = *cols[column];
    // Once made, the index is read without passing through the once-flag.
    if (!col.ready.load(std::memory_order_acquire))
        std::call_once(col.made, [&] {
            const auto& rows = facts_ordered[id.index];
            for (std::size_t pos = 0; pos < rows.size(); ++pos)
                col.index[rows[pos][column]].push_back(static_cast<std::uint32_t>(pos));
            col.ready.store(true, std::memory_order_release);
        });
    auto it = col.index.find(value);
    return it == col.index.end() ? nullptr : &it->second;
}

namespace {

// The rows worth trying: a column whose variable is already ground narrows them to the rows holding that
// value, and the most selective such column is used, in the same (insertion) order. Null with `none`
// false means every row; `none` true means no row can fit.
const std::vector<std::uint32_t>* narrow_rows(const State& s, const std::vector<Nom>& vars,
                                              const StaticFacts& sf, StaticFactTableId table,
                                              std::size_t ncols, bool& none) {
    none = false;
    const std::vector<std::uint32_t>* candidates = nullptr;
    for (std::size_t k = 0; k < ncols; ++k) {
        const stream::ResolvedRef r =
            stream::resolve_ref_through([&](const Nom& m) { return s.sub.find(m); }, vars[k]);
        if (!r.val)
            continue;
        auto cv = to_concrete(*r.val);
        if (!cv)
            continue;
        const auto* hit = sf.rows_with(table, k, *cv);
        if (!hit) {
            none = true;
            return nullptr;
        }
        if (!candidates || hit->size() < candidates->size())
            candidates = hit;
    }
    return candidates;
}

bool bind_row(State& copy, const std::vector<Nom>& vars, const Vals& row) {
    const std::size_t n = std::min(row.size(), vars.size());
    for (std::size_t k = 0; k < n; ++k) {
        if (!copy.unify_nom_in_place(vars[k], row[k]))
            return false;
    }
    return true;
}

class StaticFactIter final : public stream::AnswerIter {
public:
    // The variables are either owned or those of a goal that the iterator keeps alive.
    StaticFactIter(State s, std::vector<Nom> vars, GoalPtr goal, const std::vector<Nom>* goal_vars,
                   std::shared_ptr<const StaticFacts> sf, StaticFactTableId table)
        : s_(std::move(s)), owned_vars_(std::move(vars)), goal_(std::move(goal)),
          vars_(goal_vars ? *goal_vars : owned_vars_), sf_(std::move(sf)), rows_(&sf_->row_vals(table)) {
        if (!rows_->empty()) {
            bool none = false;
            candidates_ =
                narrow_rows(s_, vars_, *sf_, table, std::min(rows_->front().size(), vars_.size()), none);
            end_ = none ? 0 : candidates_ ? candidates_->size() : rows_->size();
        }
    }
    std::optional<Answer> next() override {
        while (pos_ < end_) {
            const Vals& row = (*rows_)[candidates_ ? (*candidates_)[pos_] : pos_];
            ++pos_;
            // The last row can take the state itself: its shared parts need not be cloned to change.
            State copy = pos_ == end_ ? std::move(s_) : s_;
            if (bind_row(copy, vars_, row))
                return Answer(std::move(copy));
        }
        return std::nullopt;
    }
    stream::SizeHint size_hint() const override { return {0, end_ - pos_}; }

private:
    State s_;
    std::vector<Nom> owned_vars_;
    GoalPtr goal_;
    const std::vector<Nom>& vars_;
    std::shared_ptr<const StaticFacts> sf_;
    const std::vector<Vals>* rows_;
    const std::vector<std::uint32_t>* candidates_ = nullptr;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

} // namespace

std::vector<State> static_fact_states(State s, const std::vector<Nom>& vars, const StaticFacts& sf,
                                      StaticFactTableId table) {
    const auto& rows = sf.row_vals(table);
    std::vector<State> out;
    if (rows.empty())
        return out;
    bool none = false;
    const auto* candidates =
        narrow_rows(s, vars, sf, table, std::min(rows.front().size(), vars.size()), none);
    if (none)
        return out;
    auto try_row = [&](const Vals& row) {
        State copy = s;
        if (!bind_row(copy, vars, row))
            return;
        if (out.empty())
            out.reserve(4);
        out.push_back(std::move(copy));
    };
    if (candidates) {
        for (auto pos : *candidates)
            try_row(rows[pos]);
    } else {
        for (const auto& row : rows)
            try_row(row);
    }
    return out;
}

Answers static_fact_answers(State s, std::vector<Nom> vars, std::shared_ptr<const StaticFacts> sf,
                            StaticFactTableId table) {
    return std::make_unique<StaticFactIter>(std::move(s), std::move(vars), nullptr, nullptr, std::move(sf),
                                            table);
}

Answers static_fact_answers(State s, GoalPtr goal, std::shared_ptr<const StaticFacts> sf) {
    const auto& g = *goal->get<goals::StaticFact>();
    return std::make_unique<StaticFactIter>(std::move(s), std::vector<Nom>{}, goal, &g.args, std::move(sf),
                                            g.table);
}

namespace {

void write_row(std::string& out, const FactRow& row) {
    out += '[';
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i)
            out += ", ";
        out += zarn_ast::formatting::debug(row[i]);
    }
    out += ']';
}

} // namespace

std::string debug(const StaticFacts& sf) {
    std::string out = "StaticFacts { tables: {";
    bool first = true;
    for (const auto& [pred, inner] : sf.tables) {
        if (!first)
            out += ", ";
        first = false;
        val::write_quoted(out, pred);
        out += ": {";
        bool f2 = true;
        for (const auto& [types, id] : inner) {
            if (!f2)
                out += ", ";
            f2 = false;
            out += '[';
            for (std::size_t i = 0; i < types.size(); ++i) {
                if (i)
                    out += ", ";
                val::write_quoted(out, types[i]);
            }
            fmt::format_to(std::back_inserter(out), "]: StaticFactTableId({})", id.index);
        }
        out += '}';
    }
    out += "}, facts: [";
    for (std::size_t t = 0; t < sf.facts.size(); ++t) {
        if (t)
            out += ", ";
        out += '{';
        bool f = true;
        for (const auto& row : sf.facts[t]) {
            if (!f)
                out += ", ";
            f = false;
            write_row(out, row);
        }
        out += '}';
    }
    out += "], facts_ordered: [";
    for (std::size_t t = 0; t < sf.facts_ordered.size(); ++t) {
        if (t)
            out += ", ";
        out += '[';
        for (std::size_t i = 0; i < sf.facts_ordered[t].size(); ++i) {
            if (i)
                out += ", ";
            write_row(out, sf.facts_ordered[t][i]);
        }
        out += ']';
    }
    out += "], patterns: [";
    for (std::size_t t = 0; t < sf.patterns.size(); ++t) {
        if (t)
            out += ", ";
        out += zarn_ast::formatting::debug(*sf.patterns[t]);
    }
    out += "] }";
    return out;
}

} // namespace zarn_core::qe
