// The debug form of a source error, which the sync driver's failure report carries.

#include "base/overloaded.hpp"
#include "reconcile/error.hpp"

#include "api/json.hpp"

#include <fmt/format.h>

namespace reconcile::error {

namespace {

using base::overloaded;

// The doubled braces are fmt's escape for literal ones, so code 2 gives `Os { code: 2, message:
// ... }` with the message in debug form.
void write_os_error(std::string& out, const OsError& e) {
    fmt::format_to(std::back_inserter(out), "Os {{ code: {}, message: {} }}", e.code,
                   api::json::debug_quoted(e.message));
}

} // namespace

// Appends to `out` and keeps what it already holds, so a caller can build a larger report in one
// string. The shape is the kind's name with the payload in parentheses: a Null in column 3 gives
// `Null(3)`, a timeout of 1.5 seconds `QueryTimeout(1.5s)`.
void write_debug(std::string& out, const ReconcileError& e) {
    using api::json::debug_quoted;
    out += to_string(e.kind());
    out.push_back('(');
    // Strings held as plain text are quoted here. Client errors already carry their debug form,
    // which goes in unchanged because quoting it again would escape it twice, and a type name goes
    // in bare.
    std::visit(overloaded{
                   [&](const ReconcileError::Db& v) { out += v.error.debug; },
                   [&](const ReconcileError::MySQL& v) { out += debug_quoted(v.message); },
                   [&](const ReconcileError::Null& v) { out += std::to_string(v.column); },
                   [&](const ReconcileError::UnsupportedType& v) { out += v.type_name; },
                   [&](const ReconcileError::Io& v) {
                       // The path first, then the system's error.
                       out += debug_quoted(v.path);
                       out += ", ";
                       write_os_error(out, v.error);
                   },
                   [&](const ReconcileError::MissingDb& v) { out += debug_quoted(v.name); },
                   [&](const ReconcileError::UnsupportedSource& v) { out += debug_quoted(v.text); },
                   [&](const ReconcileError::InvalidDbReference& v) { out += debug_quoted(v.text); },
                   [&](const ReconcileError::InvalidConnectionString& v) { out += debug_quoted(v.text); },
                   [&](const ReconcileError::InvalidFieldSpecifier& v) { out += debug_quoted(v.text); },
                   [&](const ReconcileError::MongoDB& v) { out += debug_quoted(v.text); },
                   [&](const ReconcileError::Csv& v) { out += debug_quoted(v.text); },
                   [&](const ReconcileError::NativeCerts& v) {
                       out.push_back('[');
                       // The separator goes before each element but the first, so two errors a and
                       // b come out as `NativeCerts([a, b])` once the closing bracket and
                       // parenthesis follow.
                       for (std::size_t i = 0; i < v.errors.size(); ++i) {
                           if (i)
                               out += ", ";
                           out += v.errors[i].debug;
                       }
                       out.push_back(']');
                   },
                   [&](const ReconcileError::QueryTimeout& v) { out += short_duration(v.limit); },
               },
               e.value());
    out.push_back(')');
}

std::string debug_string(const ReconcileError& e) {
    std::string out;
    write_debug(out, e);
    return out;
}

} // namespace reconcile::error
