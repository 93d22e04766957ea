#pragma once
// The resolution of a variable through a chain of substitution entries, over any way of finding an entry.

#include <optional>

#include "zarn_core/qe/stream.hpp"

namespace zarn_core::qe::stream {

// What `n` resolves to: its value when the chain ends in one, else the terminal variable; the type nearest
// the terminal wins. Nothing when `n` has no entry. `find(nom)` gives an entry or null.
template <class Find> std::optional<Substitution> resolve_through(Find&& find, const Nom& n) {
    const Substitution* e = find(n);
    if (!e)
        return std::nullopt;
    if (!e->val())
        return Substitution{Val::var(n), e->optional_type()};
    if (!e->val()->is_var())
        return *e;
    std::optional<Sym> type = e->optional_type();
    Nom cur = *e->val()->as_var();
    for (;;) {
        const Substitution* w = find(cur);
        if (!w)
            return Substitution{Val::var(cur), type};
        if (w->type())
            type = *w->type();
        if (!w->val())
            return Substitution{Val::var(cur), type};
        if (!w->val()->is_var())
            return Substitution{*w->val(), type};
        cur = *w->val()->as_var();
    }
}

// The same resolution without copies: the value the chain ends in (null when it ends at an unbound
// variable), the variable at its end and the type nearest that end. `found` is false when `n` has no entry.
// The pointers lead into the entries (or to `n`) and hold until those change.
struct ResolvedRef {
    bool found = false;
    const Val* val = nullptr;
    const Nom* terminal = nullptr;
    const Sym* type = nullptr;
    // The terminal variable's own entry; null when it has none.
    const Substitution* terminal_entry = nullptr;
};

// The resolution of `n` from `e`, its entry already found (null when it has none).
template <class Find> ResolvedRef resolve_ref_from(Find&& find, const Nom& n, const Substitution* e) {
    if (!e)
        return {};
    const Sym* type = e->type();
    if (!e->val())
        return {true, nullptr, &n, type, e};
    if (!e->val()->is_var())
        return {true, e->val(), nullptr, type};
    const Nom* cur = e->val()->as_var();
    for (;;) {
        const Substitution* w = find(*cur);
        if (!w)
            return {true, nullptr, cur, type};
        if (w->type())
            type = w->type();
        if (!w->val())
            return {true, nullptr, cur, type, w};
        if (!w->val()->is_var())
            return {true, w->val(), nullptr, type};
        cur = w->val()->as_var();
    }
}

template <class Find> ResolvedRef resolve_ref_through(Find&& find, const Nom& n) {
    return resolve_ref_from(find, n, find(n));
}

} // namespace zarn_core::qe::stream
