#pragma once
// Predicate signatures: what each argument position of a fact or rule can hold.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zarn_ast/terms.hpp"
#include "zarn_core/qe/stream.hpp"
#include "zarn_core/qe/val.hpp"

namespace zarn_core::qe::signatures {

// Concrete before Type before Free.
class Parameter {
public:
    // The type's interned name: parameters are copied, compared and hashed far more often than printed,
    // and the engine holds its types interned already. Types order by their text, as names do.
    struct Type {
        zarn_ast::terms::Symbol name;
        friend bool operator==(const Type&, const Type&) = default;
        friend std::strong_ordering operator<=>(const Type&, const Type&) = default;
    };
    struct Free {
        friend auto operator<=>(const Free&, const Free&) = default;
    };
    using Variant = std::variant<zarn_ast::terms::ConcreteValue, Type, Free>;

    Variant value{Free{}};

    static Parameter concrete(zarn_ast::terms::ConcreteValue v) { return Parameter{Variant(std::move(v))}; }
    static Parameter type(zarn_ast::terms::Symbol name) { return Parameter{Variant(Type{name})}; }
    static Parameter type(std::string_view name) { return type(zarn_ast::terms::Symbol(name)); }
    static Parameter free() { return Parameter{Variant(Free{})}; }

    // A ground value gives Concrete; a parameter its type; the current time "Integer"; a variable Free.
    static Parameter from(const Val& v);
    // A ground value decides; otherwise the type name when there is one, else Free.
    static Parameter from(const Substitution& s);

    friend bool operator==(const Parameter&, const Parameter&) = default;
    friend std::strong_ordering operator<=>(const Parameter& a, const Parameter& b);
};

// Concrete(Number(5)), Type("User"), Free.
std::string debug(const Parameter& p);
// The policy text of a concrete value, the type name, or "_".
std::string display(const Parameter& p);

struct Signature {
    // Interned, as the predicate names it is read from: lists of signatures are merged, compared and
    // grouped by name, and a name moves and compares as one word.
    zarn_ast::terms::Symbol name;
    std::vector<Parameter> parameters;

    Signature() = default;
    Signature(zarn_ast::terms::Symbol n, std::vector<Parameter> p) : name(n), parameters(std::move(p)) {}
    Signature(std::string_view n, std::vector<Parameter> p)
        : Signature(zarn_ast::terms::Symbol(n), std::move(p)) {}

    friend bool operator==(const Signature&, const Signature&) = default;
    friend std::strong_ordering operator<=>(const Signature& a, const Signature& b);
};

// "name(p0, p1)".
std::string display(const Signature& s);

// Signatures in their order, each once: what extraction gives and type generation reads. A sorted list is
// built and joined with far less work than an ordered set of the same signatures.
using SignatureList = std::vector<Signature>;
// Puts `list` in order and keeps one of each run of equal signatures.
void sort_unique(SignatureList& list);
// One list from lists that are each in order and without repeats.
SignatureList join(std::vector<SignatureList> lists);

// An in-process hash that agrees with ==, for sets that only need to find equal parameters.
std::uint64_t hash(const Parameter& p);
struct ParameterHash {
    std::size_t operator()(const Parameter& p) const noexcept { return static_cast<std::size_t>(hash(p)); }
};

} // namespace zarn_core::qe::signatures

namespace zarn_core::qe {
using signatures::Parameter;
using signatures::Signature;
using signatures::SignatureList;
} // namespace zarn_core::qe
