/*
 * Converts authorization values and facts between their text form, their wildcard-capable structs
 * and the concrete structs in which both type and id must be set. Fact parsing splits the text on
 * white space, takes the first word as predicate and hands each later word to the value parser.
 * Narrowing to concrete forms can fail, while widening back cannot. The functions share no state,
 * and failures come back as error values. The JSON schemas at the end describe the same value and
 * fact shapes.
 */
#include "api/facts.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

namespace api {

// Only the first colon separates type from id, so "T:a:b" has type "T" and id "a:b". A word
// without a colon becomes a "String" value, and "_" on either side stands for an unset part.
std::expected<Value, api::Error> Value::from_str(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        if (text == "_")
            return Value{};
        return Value{std::string("String"), std::string(text)};
    }
    const std::string_view type = text.substr(0, colon);
    const std::string_view id = text.substr(colon + 1);
    if (type == "_") {
        if (id == "_")
            return Value{};
        return api::fail(api::Error::Kind::InvalidValue,
                         std::string("Invalid value, can't have an id without a type"));
    }
    Value v;
    v.type = std::string(type);
    if (id != "_")
        v.id = std::string(id);
    return v;
}

// The type is always written out, so a value parsed from "admin" prints as "String:admin". An id
// without a type, which the parser refuses, gives empty text.
std::string Value::to_string() const {
    if (type && id)
        return *type + ":" + *id;
    if (type)
        return *type + ":_";
    if (!id)
        return "_";
    return {};
}

} // namespace api

namespace api::facts {

namespace {

// Decodes one UTF-8 character at `i`; invalid bytes count as one non-space character.
char32_t next_char(std::string_view s, std::size_t& i) {
    const auto c = base::text::decode_utf8(s, i);
    i += c.length;
    return c.code_point;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

} // namespace

// The returned views point into `text`, so its storage must outlive them. Runs of white space
// yield no empty words.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < text.size()) {
        // Decoding advances `i`, so the character's own offset is kept first; a word must end
        // before the space, not after it.
        const std::size_t at = i;
        const bool space = is_white_space(next_char(text, i));
        if (space && start != std::string_view::npos) {
            words.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos)
        words.push_back(text.substr(start));
    return words;
}

// There is no quoting, so a value cannot contain white space. "has_role User:alice admin" gives
// predicate "has_role" with arguments User:alice and String:admin.
std::expected<Fact, api::Error> Fact::from_str(std::string_view text) {
    const auto words = split_words(text);
    if (words.empty())
        return api::fail(api::Error::Kind::InvalidFact, std::string("expected nonempty string for fact"));
    Fact f;
    f.predicate = std::string(words[0]);
    f.args.reserve(words.size() - 1);
    for (std::size_t k = 1; k < words.size(); ++k) {
        auto v = Value::from_str(words[k]);
        if (!v)
            return std::unexpected(std::move(v.error()));
        f.args.push_back(std::move(*v));
    }
    return f;
}

std::string Fact::to_string() const {
    std::string out = predicate;
    out.push_back('(');
    for (std::size_t k = 0; k < args.size(); ++k) {
        if (k)
            out += ", ";
        out += args[k].to_string();
    }
    out.push_back(')');
    return out;
}

// The type is checked first, so a fully unset value reports its type, not its id.
std::expected<TypedId, api::Error> TypedId::try_from(Value v) {
    if (!v.type)
        return api::fail(api::Error::Kind::InvalidValue, std::string("invalid type _"));
    if (!v.id)
        return api::fail(api::Error::Kind::InvalidValue, std::string("invalid id _"));
    return TypedId{std::move(*v.type), std::move(*v.id)};
}

std::expected<ConcreteFact, api::Error> ConcreteFact::try_from(Fact f) {
    ConcreteFact out;
    out.args.reserve(f.args.size());
    for (std::size_t k = 0; k < f.args.size(); ++k) {
        // Rendered before the move below empties the argument, because the error message needs it,
        // e.g. "Invalid fact: argument 1 (User:_) has invalid id _", counting from 0.
        std::string shown = f.args[k].to_string();
        auto id = TypedId::try_from(std::move(f.args[k]));
        if (!id)
            return api::fail(
                api::Error::Kind::InvalidFact,
                fmt::format("Invalid fact: argument {} ({}) has {}", k, shown, id.error().message));
        out.args.push_back(std::move(*id));
    }
    out.predicate = std::move(f.predicate);
    return out;
}

Value to_value(TypedId id) {
    return Value{std::move(id.type), std::move(id.id)};
}

Fact to_fact(ConcreteFact f) {
    Fact out;
    out.predicate = std::move(f.predicate);
    out.args.reserve(f.args.size());
    for (auto& a : f.args)
        out.args.push_back(to_value(std::move(a)));
    return out;
}

// Schemas as the assistant-tool server publishes them: optional texts marked nullable, properties in
// lexical order, and a fact's arguments referring to the value definition by name.
json::Tree value_json_schema() {
    json::Tree optional_text = {{"type", "string"}, {"nullable", true}};
    return json::Tree{{"type", "object"}, {"properties", {{"id", optional_text}, {"type", optional_text}}}};
}

// The `$ref` resolves only if the enclosing document holds the value schema under "definitions" as
// "Value". As `args` is required, a fact without arguments still needs an empty array.
json::Tree fact_json_schema() {
    return json::Tree{
        {"description", "A pattern object for matching authorization-relevant data, ie: facts."},
        {"type", "object"},
        {"required", {"args", "predicate"}},
        {"properties",
         {{"args", {{"type", "array"}, {"items", {{"$ref", "#/definitions/Value"}}}}},
          {"predicate", {{"type", "string"}}}}}};
}

} // namespace api::facts
