/*
 * Compares values and turns them into text in two forms: a short display form and a debug form
 * that spells out the kind of each value. The `write_` functions append to a string the caller
 * owns, and the functions returning a string wrap them, so a list is built in one buffer. Each
 * switch picks the accessor that fits the kind, which is what makes dereferencing its result
 * valid.
 */
#include "zarn_core/qe/val.hpp"

#include "zarn_ast/formatting.hpp"

#include <fmt/format.h>

namespace zarn_core::qe::val {

// The serial is written in hexadecimal: name `x` with serial 31 gives `x@0x1f`.
std::string debug(const Nom& n) {
    return fmt::format("{}@0x{:x}", n.name(), n.serial());
}

bool operator==(const Val& a, const Val& b) noexcept {
    // Must come first: the cases below dereference the accessors of both sides, which is only
    // right when the kinds agree.
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
    case ValKind::Num:
        return *a.as_num() == *b.as_num();
    case ValKind::Bool:
        return *a.as_bool() == *b.as_bool();
    case ValKind::Str:
        return *a.as_str() == *b.as_str();
    case ValKind::Var:
        return *a.as_var() == *b.as_var();
    case ValKind::BindParam:
        return a.as_bind_param()->type_ == b.as_bind_param()->type_ &&
               a.as_bind_param()->name == b.as_bind_param()->name;
    // This kind has no payload to compare, so two such values are equal whatever time they are
    // read at.
    case ValKind::CurrentUnixTime:
        return true;
    case ValKind::Literal:
        return a.as_literal()->tag == b.as_literal()->tag && a.as_literal()->id == b.as_literal()->id;
    }
    return false;
}

void write_display(std::string& out, const Val& v) {
    switch (v.kind()) {
    case ValKind::Num:
        fmt::format_to(std::back_inserter(out), "{}", *v.as_num());
        break;
    case ValKind::Bool:
        out += *v.as_bool() ? "true" : "false";
        break;
    case ValKind::Str:
        out += '"';
        out += *v.as_str();
        out += '"';
        break;
    // Only the name is written, so two variables with one name and different serials look the same
    // here; the debug form tells them apart.
    case ValKind::Var:
        out += v.as_var()->name();
        break;
    // Type, dollar sign, name: type `Integer` and name `p` give `Integer$p`.
    case ValKind::BindParam:
        out += v.as_bind_param()->type_.view();
        out += '$';
        out += v.as_bind_param()->name;
        break;
    case ValKind::CurrentUnixTime:
        out += "@current_unix_time";
        break;
    // Tag `User` and id `7` give `User{"7"}`.
    case ValKind::Literal:
        out += v.as_literal()->tag.view();
        out += "{\"";
        out += v.as_literal()->id;
        out += "\"}";
        break;
    }
}

std::string display(const Val& v) {
    std::string out;
    write_display(out, v);
    return out;
}

// The separator goes before each element but the first, so an empty list gives `[]` and the values
// 1 and true give `[1, true]`.
std::string display(const Vals& vs) {
    std::string out = "[";
    for (std::size_t i = 0; i < vs.size(); ++i) {
        if (i)
            out += ", ";
        write_display(out, vs[i]);
    }
    out += ']';
    return out;
}

void write_quoted(std::string& out, std::string_view s) {
    out += zarn_ast::formatting::debug_quoted(s);
}

// Strings, tags and ids go through `write_quoted` here, whereas the display form puts the raw text
// between quotes. The number 5 gives `Num(Integer(5))`.
void write_debug(std::string& out, const Val& v) {
    switch (v.kind()) {
    case ValKind::Num:
        fmt::format_to(std::back_inserter(out), "Num(Integer({}))", *v.as_num());
        break;
    case ValKind::Bool:
        out += *v.as_bool() ? "Bool(true)" : "Bool(false)";
        break;
    case ValKind::Str:
        out += "Str(";
        write_quoted(out, *v.as_str());
        out += ')';
        break;
    case ValKind::Var:
        out += "Var(";
        out += debug(*v.as_var());
        out += ')';
        break;
    case ValKind::BindParam:
        out += "BindParam { type_: ";
        write_quoted(out, v.as_bind_param()->type_.view());
        out += ", name: ";
        write_quoted(out, v.as_bind_param()->name);
        out += " }";
        break;
    case ValKind::CurrentUnixTime:
        out += "CurrentUnixTime";
        break;
    case ValKind::Literal:
        out += "Literal(LiteralValue { tag: ";
        write_quoted(out, v.as_literal()->tag.view());
        out += ", id: ";
        write_quoted(out, v.as_literal()->id);
        out += " })";
        break;
    }
}

std::string debug(const Val& v) {
    std::string out;
    write_debug(out, v);
    return out;
}

// The values 1 and true give `Vals([Num(Integer(1)), Bool(true)])`, and an empty list gives
// `Vals([])`.
std::string debug(const Vals& vs) {
    std::string out = "Vals([";
    for (std::size_t i = 0; i < vs.size(); ++i) {
        if (i)
            out += ", ";
        write_debug(out, vs[i]);
    }
    out += "])";
    return out;
}

} // namespace zarn_core::qe::val
