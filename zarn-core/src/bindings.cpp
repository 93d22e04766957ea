// Plan equality and hashing, and the reading and writing of argument positions.

#include "zarn_core/bindings.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>

#include "plans_log.hpp"
#include "zarn_core/siphash.hpp"

namespace zarn_core::bindings {

namespace {

using zarn_ast::PatternArg;

// Compares and hashes query plans by content, and answers what is known about one argument
// position of a fact in a plan. Equality and hashing walk the same fields, and the hash helpers
// feed one running hasher, so plans that compare equal hash equally. Position lookups ask the
// fact's origin pattern first and the recorded constraints second. The setters follow the same
// order: they return false when what is known rules the value out, and otherwise add a constraint
// or find that nothing needs adding.
bool same_pattern(const std::shared_ptr<const FactPattern>& a, const std::shared_ptr<const FactPattern>& b) {
    if (a == b) {
        return true;
    }
    if (!a || !b) {
        return false;
    }
    return *a == *b;
}

void hash_text(SipHasher13& h, std::string_view s) {
    // The length goes in first so that neighbouring texts cannot run together: "ab" then "c" and
    // "a" then "bc" would otherwise feed the same bytes.
    h.write_u64(s.size());
    h.write(s);
}

void hash_source(SipHasher13& h, const FactSource& s) {
    h.write_u8(static_cast<std::uint8_t>(s.kind));
    // A tabled source contributes only its kind. Leaving a field out of a hash can cause a
    // collision but can never make equal values hash differently.
    if (s.kind != FactSource::Kind::Tabled) {
        h.write_u64(s.number);
    }
}

void hash_fact_arg(SipHasher13& h, const FactArg& fa) {
    h.write_u8(fa.fact.table ? 1 : 0);
    h.write_u64(fa.fact.idx);
    h.write_u64(fa.arg);
}

void hash_operand(SipHasher13& h, const Operand& o) {
    // The alternative's index separates operands whose payloads look alike. An alternative with no
    // branch below, such as the current time, is hashed by this index alone.
    h.write_u8(static_cast<std::uint8_t>(o.value.index()));
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Operand::Parameter>) {
                hash_text(h, v.name);
            } else if constexpr (std::is_same_v<T, Operand::ConstantHandle>) {
                // A handle's key is either a name or an argument position, so its own index is
                // written before the payload, in the same way as for the operand itself.
                h.write_u8(static_cast<std::uint8_t>(v.key.value.index()));
                if (const auto* name = std::get_if<std::string>(&v.key.value)) {
                    hash_text(h, *name);
                } else {
                    hash_fact_arg(h, std::get<FactArg>(v.key.value));
                }
            } else if constexpr (std::is_same_v<T, FactArg>) {
                hash_fact_arg(h, v);
            } else if constexpr (std::is_same_v<T, Operand::Constant>) {
                hash_text(h, v.tag);
                hash_text(h, v.id);
            }
        },
        o.value);
}

void hash_constraints(SipHasher13& h, const Constraints& set) {
    // The size marks where this group ends, so a constraint cannot be mistaken for part of
    // whatever is hashed next. Elements are fed in iteration order, so equal sets must iterate in
    // the same order.
    h.write_u64(set.size());
    for (const auto& c : set) {
        h.write_u8(static_cast<std::uint8_t>(c.value.index()));
        if (const auto* t = std::get_if<Constraint::HasType>(&c.value)) {
            hash_text(h, t->type_name);
        } else if (const auto* e = std::get_if<Constraint::Equals>(&c.value)) {
            hash_operand(h, e->operand);
        } else {
            const auto& cmp = std::get<Constraint::Compare>(c.value);
            h.write_u8(static_cast<std::uint8_t>(cmp.op));
            hash_operand(h, cmp.operand);
        }
    }
}

void hash_arg_constraints(SipHasher13& h, const std::map<FactArg, Constraints>& map) {
    h.write_u64(map.size());
    for (const auto& [fa, set] : map) {
        hash_fact_arg(h, fa);
        hash_constraints(h, set);
    }
}

void add_constraint(std::map<FactArg, Constraints>& map, const FactArg& fa, Constraint c) {
    // Indexing creates an empty set for a position seen for the first time. Nothing here looks for
    // contradictions with constraints already present; callers check before they add.
    map[fa].insert(std::move(c));
}

// The decimal text of an integer exactly as plans write it: a leading "-" when negative, no "+", no
// leading zeros.
bool integer_text_matches(std::int64_t n, std::string_view text) {
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the buffer always
    // suffices. `to_chars` writes no terminator, which is why the text is cut at `end`. For 7, the
    // texts "+7" and "007" do not match.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    return ec == std::errc{} && std::string_view(buf, static_cast<std::size_t>(end - buf)) == text;
}

// Whether a ground pattern value is the constant `tag`/`id`.
bool concrete_matches(const ConcreteValue& v, const Operand::Constant& c) {
    switch (v.kind()) {
    case ConcreteValue::Kind::Boolean:
        return c.tag == "Boolean" && c.id == (*v.as_boolean() ? "true" : "false");
    case ConcreteValue::Kind::Number:
        return c.tag == "Integer" && integer_text_matches(*v.as_number(), c.id);
    case ConcreteValue::Kind::String:
        return c.tag == "String" && c.id == *v.as_string();
    case ConcreteValue::Kind::Literal:
        return c.tag == v.as_literal()->tag.view() && c.id == v.as_literal()->id;
    }
    return false;
}

// Reads a signed 64-bit decimal integer: an optional sign, then one or more digits. The error texts are
// the ones parse failures are reported with.
std::expected<std::int64_t, std::string_view> parse_integer(std::string_view text) {
    if (text.empty()) {
        return std::unexpected("cannot parse integer from empty string");
    }
    bool negative = false;
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
        if (digits.empty()) {
            return std::unexpected("invalid digit found in string");
        }
    }
    std::uint64_t magnitude = 0;
    // The negative range reaches one further than the positive one: a magnitude of 2^63 is allowed
    // after "-", but only 2^63 - 1 otherwise.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    for (const char ch : digits) {
        if (ch < '0' || ch > '9') {
            return std::unexpected("invalid digit found in string");
        }
        const auto d = static_cast<std::uint64_t>(ch - '0');
        // Tests for overflow before multiplying, so `magnitude` never passes `limit`. With the
        // positive limit 9223372036854775807 and magnitude 922337203685477580, a next digit 7
        // gives a bound of 922337203685477580 and passes, while 8 gives 922337203685477579 and is
        // rejected.
        if (magnitude > (limit - d) / 10) {
            return std::unexpected(negative ? "number too small to fit in target type"
                                            : "number too large to fit in target type");
        }
        magnitude = magnitude * 10 + d;
    }
    if (negative) {
        // 2^63 has no positive signed counterpart to negate, so the minimum is returned directly.
        // Smaller magnitudes are converted first and negated afterwards.
        return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(magnitude);
    }
    return static_cast<std::int64_t>(magnitude);
}

void log_parse_failure(std::string_view message, const Operand& operand, std::string_view error) {
    // The level is tested first so that the operand is not rendered to text when the message would
    // be dropped.
    if (log::enabled(log::Level::Error, plans_log::kBindingsTarget)) {
        log::error(plans_log::kBindingsTarget, "{} operand={} app.error={}", message,
                   plans_log::field(debug(operand)), error);
    }
}

std::int64_t unix_now() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A clock set before 1970 counts as time zero, so callers never see a negative time.
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

} // namespace

bool operator==(const FactMetadata& a, const FactMetadata& b) {
    // Comparing the presence of the origins here means that, past the next check, both are set and
    // can be dereferenced.
    if (a.name != b.name || a.arity != b.arity || a.origin.has_value() != b.origin.has_value()) {
        return false;
    }
    if (!a.origin) {
        return true;
    }
    return same_pattern(a.origin->pattern, b.origin->pattern) && a.origin->source == b.origin->source;
}

std::uint64_t FactMetadata::hash() const {
    SipHasher13 h;
    hash_text(h, name);
    h.write_u64(arity);
    h.write_u8(origin ? 1 : 0);
    if (origin) {
        if (origin->pattern) {
            // The pattern is hashed by content, not by pointer, because `same_pattern` treats
            // separately allocated but equal patterns as equal.
            h.write_u64(std::hash<FactPattern>{}(*origin->pattern));
        }
        hash_source(h, origin->source);
    }
    return h.finish();
}

Bindings Bindings::unconstrained() {
    return Bindings{};
}

bool operator==(const Bindings& a, const Bindings& b) {
    // A field added to the plan has to be compared here too, or plans differing only in it would
    // count as equal. `hash` may cover fewer fields than this comparison, but never one that is
    // ignored here.
    return a.facts == b.facts && a.negated_subqueries == b.negated_subqueries && a.vars == b.vars &&
           a.fact_constraints == b.fact_constraints && a.parameter_constraints == b.parameter_constraints &&
           a.parent_fact_constraints == b.parent_fact_constraints && a.var_types == b.var_types &&
           a.constants == b.constants;
}

std::uint64_t Bindings::hash() const {
    SipHasher13 h;
    h.write_u64(facts.size());
    for (const auto& [f, m] : facts) {
        h.write_u8(f.table ? 1 : 0);
        h.write_u64(f.idx);
        h.write_u64(m.hash());
    }
    h.write_u64(negated_subqueries.size());
    for (const auto& sub : negated_subqueries) {
        h.write_u64(sub.size());
        for (const auto& plan : sub) {
            // Recurses into the plans of the negated subquery, each reduced to its own 64-bit
            // hash. The sizes written around them keep the grouping distinct.
            h.write_u64(plan.hash());
        }
    }
    h.write_u64(vars.size());
    for (const auto& [name, op] : vars) {
        hash_text(h, name);
        // The flag tells a variable that is present without an operand from one that has an
        // operand.
        h.write_u8(op ? 1 : 0);
        if (op) {
            hash_operand(h, *op);
        }
    }
    hash_arg_constraints(h, fact_constraints);
    h.write_u64(parameter_constraints.size());
    for (const auto& [name, set] : parameter_constraints) {
        hash_text(h, name);
        hash_constraints(h, set);
    }
    hash_arg_constraints(h, parent_fact_constraints);
    h.write_u64(var_types.size());
    for (const auto& [name, type] : var_types) {
        hash_text(h, name);
        hash_text(h, type);
    }
    h.write_u64(constants.size());
    for (const auto& row : constants) {
        h.write_u64(row.size());
        for (const auto& [key, value] : row) {
            // Wrapping the key as a handle operand lets `hash_operand` deal with both forms of
            // key, a name or an argument position.
            hash_operand(h, Operand::constant_handle(key));
            hash_text(h, value.tag);
            hash_text(h, value.id);
        }
    }
    return h.finish();
}

// A position past the pattern's arguments is treated as one the pattern says nothing about.
const PatternArg* Bindings::pattern_arg(const FactArg& fa) const {
    auto it = facts.find(fa.fact);
    if (it == facts.end() || !it->second.origin || !it->second.origin->pattern) {
        return nullptr;
    }
    const auto& args = it->second.origin->pattern->args;
    return fa.arg < args.size() ? &args[fa.arg] : nullptr;
}

std::optional<std::string_view> Bindings::get_arg_type(const FactArg& fa) const {
    // The pattern's type wins over a recorded one. Equality constraints are not consulted, so a
    // position equal to an Integer constant but without a type constraint still reports no type.
    if (auto it = facts.find(fa.fact); it != facts.end() && it->second.origin && it->second.origin->pattern) {
        if (auto t = it->second.origin->pattern->arg_type(fa.arg)) {
            return t;
        }
    }
    if (auto it = fact_constraints.find(fa); it != fact_constraints.end()) {
        for (const auto& c : it->second) {
            if (const auto* t = std::get_if<Constraint::HasType>(&c.value)) {
                // The view points into the stored constraint, so it must not outlive that
                // constraint.
                return std::string_view(t->type_name);
            }
        }
    }
    return std::nullopt;
}

bool Bindings::set_arg_type(const FactArg& fa, std::string_view type_name) {
    // A known type is never replaced: the same name succeeds without adding anything, and a
    // different one fails and leaves the plan unchanged.
    if (auto known = get_arg_type(fa)) {
        return *known == type_name;
    }
    add_constraint(fact_constraints, fa, Constraint::has_type(std::string(type_name)));
    return true;
}

bool Bindings::set_arg_value(const FactArg& fa, Operand value) {
    switch (value.kind()) {
    case Operand::Kind::Parameter:
    case Operand::Kind::ConstantHandle:
    case Operand::Kind::FactArg:
        // These operands stand for values not known at this point, so there is nothing to compare
        // with the pattern and the equality is simply recorded.
        break;
    case Operand::Kind::CurrentUnixTime:
        // The current time is an integer. A position of unknown type accepts it, and only a known,
        // different type refuses it.
        if (auto t = get_arg_type(fa); t && *t != "Integer") {
            return false;
        }
        break;
    case Operand::Kind::Constant:
        if (const PatternArg* p = pattern_arg(fa)) {
            const auto& c = *value.as_constant();
            if (const auto* v = std::get_if<ConcreteValue>(&p->value)) {
                // The pattern already fixes this value, so the answer is only whether the constant
                // agrees. No constraint is added, as it would repeat the pattern.
                return concrete_matches(*v, c);
            }
            if (const auto* t = std::get_if<PatternArg::Type>(&p->value); t && c.tag != t->name.view()) {
                return false;
            }
        }
        break;
    }
    add_constraint(fact_constraints, fa, Constraint::equals(std::move(value)));
    return true;
}

std::optional<ConcreteValue> Bindings::get_arg_concrete_value(const FactArg& fa) const {
    if (const PatternArg* p = pattern_arg(fa)) {
        if (const auto* v = std::get_if<ConcreteValue>(&p->value)) {
            return *v;
        }
    }
    auto it = fact_constraints.find(fa);
    if (it == fact_constraints.end()) {
        return std::nullopt;
    }
    for (const auto& c : it->second) {
        const auto* eq = std::get_if<Constraint::Equals>(&c.value);
        if (eq == nullptr) {
            continue;
        }
        if (eq->operand.kind() == Operand::Kind::CurrentUnixTime) {
            // The clock is read on each call and the result is not stored, so two calls on the
            // same plan can return different numbers.
            return ConcreteValue::number(unix_now());
        }
        const auto* k = eq->operand.as_constant();
        if (k == nullptr) {
            // Equality with a parameter, a handle or another argument gives no value by itself.
            // The search goes on, since a later constraint may hold a constant.
            continue;
        }
        if (k->tag == "String") {
            return ConcreteValue::string(k->id);
        }
        if (k->tag == "Boolean") {
            if (k->id == "true" || k->id == "false") {
                return ConcreteValue::boolean(k->id == "true");
            }
            log_parse_failure("Failed to parse boolean", eq->operand,
                              "provided string was not `true` or `false`");
            // Text that does not parse is logged and skipped, not treated as a failure, so the
            // caller sees no value unless another constraint supplies one.
            continue;
        }
        if (k->tag == "Integer") {
            auto n = parse_integer(k->id);
            if (n) {
                return ConcreteValue::number(*n);
            }
            log_parse_failure("Failed to parse integer", eq->operand, n.error());
            continue;
        }
        // Any tag other than the three built-in ones names the type of a literal, and its id is
        // kept as text.
        return ConcreteValue::literal(k->tag, k->id);
    }
    return std::nullopt;
}

bool Bindings::is_arg_free(const FactArg& fa) const {
    if (const PatternArg* p = pattern_arg(fa); p && std::holds_alternative<ConcreteValue>(p->value)) {
        return false;
    }
    auto it = fact_constraints.find(fa);
    if (it == fact_constraints.end()) {
        return true;
    }
    for (const auto& c : it->second) {
        // Only an equality binds the position; a type or a comparison such as "greater than 5"
        // leaves it free. Equality with a parameter binds it as well, so a position can be not
        // free while `get_arg_concrete_value` returns nothing.
        if (std::holds_alternative<Constraint::Equals>(c.value)) {
            return false;
        }
    }
    return true;
}

} // namespace zarn_core::bindings
