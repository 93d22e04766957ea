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
    if (!e->val)
        return Substitution{Val::var(n), e->type_};
    if (!e->val->is_var())
        return *e;
    std::optional<Sym> type = e->type_;
    Nom cur = *e->val->as_var();
    for (;;) {
        const Substitution* w = find(cur);
        if (!w)
            return Substitution{Val::var(cur), type};
        if (w->type_)
            type = w->type_;
        if (!w->val)
            return Substitution{Val::var(cur), type};
        if (!w->val->is_var())
            return Substitution{*w->val, type};
        cur = *w->val->as_var();
    }
}

} // namespace zarn_core::qe::stream
