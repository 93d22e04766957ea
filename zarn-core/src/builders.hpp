#pragma once

// Diagnostics and rewritten rules point into the policy text although their content is new: these
// place a new node, or an existing node's policy text, at the position of an existing node.

#include "base/overloaded.hpp"
#include <string>
#include <utility>

// g++ 12 warns about "maybe uninitialized" members of moved std::variant and std::optional values
// inlined from their destructors (a known false positive); the code paths are plain moves.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "zarn_ast/formatting.hpp"
#include "zarn_ast/sources.hpp"

namespace zarn_core::builders {

using zarn_ast::Ast;
using zarn_ast::SourceInfo;

// A new node at the place of `at`.
template <class T> Ast<T> place(const SourceInfo& at, T node) {
    return Ast<T>(at, std::move(node));
}

// A text at the place of `at`.
inline Ast<std::string> text_at(const SourceInfo& at, std::string text) {
    return Ast<std::string>(at, std::move(text));
}

// The node's policy text (message form) at the node's place.
template <class T> Ast<std::string> text_of(const Ast<T>& node) {
    return Ast<std::string>(node.source_info, zarn_ast::formatting::to_zarn(*node));
}

using base::overloaded;

} // namespace zarn_core::builders
