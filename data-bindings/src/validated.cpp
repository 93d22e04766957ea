/*
 * Turns parsed binding configuration for SQL, mongodb, CSV and docuql sources into validated form.
 * Each try_from takes its config by value and first runs convert_facts, which parses the string
 * keys into facts and refuses bad, wildcard or overlapping ones; the SQL, mongodb and docuql
 * conversions then add checks of their own. validate_for_vek_sync is a separate pass over an
 * already converted config, covering database names, field counts or CSV headers, and it returns
 * nullopt when nothing was found. bind_env_vars is another separate step, which swaps connection
 * strings that start with '$' for environment values in place.
 */
#include "data_bindings/validated.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include <fmt/core.h>

#include "data_bindings/csv_reader.hpp"

namespace data_bindings {

namespace {

using api::types::Variable;
using api::types::VariableFact;
using errors::ConfigError;
using errors::FactConfigError;
using errors::FactConfigErrorVariant;

// The length of a White_Space character at the start (or end) of `s`, or 0.
std::size_t space_prefix(std::string_view s) {
    // The guard keeps s[0] in range, and the 0 it returns is also what ends the loops in trim.
    if (s.empty())
        return 0;
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the
    // comparisons with 0xE2 and 0x80 below.
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D))
        return 1;
    auto starts = [&](std::string_view p) { return s.starts_with(p) ? p.size() : 0; };
    // These are the UTF-8 forms of single white space characters outside ASCII, two or three bytes
    // long, so the returned n removes a whole character and never part of one.
    for (std::string_view p : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                               "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"})
        if (auto n = starts(p))
            return n;
    // Covers the run U+2000 to U+200A, which shares its first two bytes and differs in the third,
    // 0x80 to 0x8A.
    if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
        static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
        return 3;
    return 0;
}

// Tries the last one, two and three bytes, and accepts a length only if the white space character
// fills it exactly. For "a" followed by C2 A0, n = 1 sees a lone A0 and fails, while n = 2 matches
// and returns 2. Three is enough because space_prefix knows no longer character.
std::size_t space_suffix(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (space_prefix(s.substr(s.size() - n)) == n)
            return n;
    return 0;
}

// The result is a view into the caller's text, so that text must outlive it. Input made up
// entirely of white space comes back empty.
std::string_view trim(std::string_view s) {
    while (auto n = space_prefix(s))
        s.remove_prefix(n);
    while (auto n = space_suffix(s))
        s.remove_suffix(n);
    return s;
}

// Gives nullopt for a variable that is neither typed nor concrete, which compatible reads as
// "matches anything". The view does not own its characters, so the variable has to stay alive and
// unchanged while it is in use.
std::optional<std::string_view> type_name(const Variable& v) {
    if (const auto* t = std::get_if<Variable::Typed>(&v.value))
        return t->type;
    if (const auto* c = std::get_if<Variable::Concrete>(&v.value))
        return c->type;
    return std::nullopt;
}

// Decides whether one value could match both variables. An untyped side matches everything and
// different types never match. Within one type only two concrete variables with different ids are
// apart, so a typed variable is compatible with each concrete value of its type.
bool compatible(const Variable& a, const Variable& b) {
    const auto ta = type_name(a);
    const auto tb = type_name(b);
    if (!ta || !tb)
        return true;
    if (*ta != *tb)
        return false;
    const auto* ca = std::get_if<Variable::Concrete>(&a.value);
    const auto* cb = std::get_if<Variable::Concrete>(&b.value);
    return !(ca && cb) || ca->id == cb->id;
}

// Packs the problems of many facts into a single ConfigError, so callers report one entry per kind
// of check and not one per fact.
ConfigError fact_configuration(std::vector<FactConfigError> errors) {
    return ConfigError{ConfigError::FactConfiguration{std::move(errors)}};
}

FactConfigError fact_error(const VariableFact& fact, FactConfigErrorVariant variant) {
    return FactConfigError{api::types::to_fact(fact), std::move(variant)};
}

// Parses every key, refuses wildcard arguments and overlapping patterns; the bindings are carried.
template <class V>
std::expected<FactTable<V>, ConversionErrors> convert_facts(OrderedMap<std::string, V> facts) {
    // Errors are gathered in stages and returned together: one entry per unparsable key, then at
    // most one entry holding all the wildcard facts, then at most one for overlaps. The table is
    // handed out only if there are none.
    ConversionErrors errors;
    std::vector<FactConfigError> wildcards;
    FactTable<V> table;
    for (auto& [key, binding] : facts) {
        auto fact = fact_from_pretty_str(key);
        if (!fact) {
            errors.push_back(ConfigError{ConfigError::FactParse{key, std::move(fact.error())}});
            continue;
        }
        bool wildcard = false;
        for (const Variable& v : fact->args)
            wildcard = wildcard || std::holds_alternative<Variable::Untyped>(v.value);
        if (wildcard)
            wildcards.push_back(
                fact_error(*fact, FactConfigErrorVariant{FactConfigErrorVariant::FreeVariable{}}));
        // Keys that differ in spelling, for instance in spaces, can parse to equal facts. The
        // table then keeps one entry, and the binding met last replaces the earlier one.
        table.insert_or_assign(std::move(*fact), std::move(binding));
    }
    if (!wildcards.empty())
        errors.push_back(fact_configuration(std::move(wildcards)));

    // Only facts of one predicate and one list of argument types can overlap.
    std::map<std::pair<std::string_view, std::vector<std::optional<std::string_view>>>,
             std::vector<const VariableFact*>>
        groups;
    // Grouping first means that pairs are compared within a group and not across the whole table.
    // The groups hold views and pointers into the table's keys, so the table must not be changed
    // while they are in use.
    for (const auto& [fact, binding] : table) {
        std::vector<std::optional<std::string_view>> types;
        for (const Variable& v : fact.args)
            types.push_back(type_name(v));
        groups[{fact.predicate, std::move(types)}].push_back(&fact);
    }
    // One overlapping pair is enough, since the error names no facts; the flag therefore ends both
    // inner loops and then the outer one.
    bool overlap = false;
    for (const auto& [key, group] : groups) {
        for (std::size_t i = 0; i < group.size() && !overlap; ++i)
            for (std::size_t j = i + 1; j < group.size() && !overlap; ++j)
                overlap = is_overlap(*group[i], *group[j]);
        if (overlap)
            break;
    }
    if (overlap)
        errors.push_back(ConfigError{ConfigError::OverlappingFacts{}});
    if (!errors.empty())
        return std::unexpected(std::move(errors));
    return table;
}

// Shared by both SQL config versions. It works in three stages, facts, then type names, then
// queries, and each stage returns its own errors at once, so query errors appear only after the
// keys and types are accepted.
std::expected<validated::sql_common::DataBindingConfig, ConversionErrors>
convert_sql(OrderedMap<std::string, config::sql_common::FactConfig> facts,
            std::unordered_map<std::string, std::string> sql_types,
            std::unordered_map<std::string, config::sql_common::DbConfig> dbs) {
    auto table = convert_facts(std::move(facts));
    if (!table)
        return std::unexpected(std::move(table.error()));
    validated::sql_common::DataBindingConfig out;
    ConversionErrors errors;
    for (auto& [zarn_type, sql_type] : sql_types) {
        auto parsed = sql_val::SqlType::from_str(sql_type);
        if (!parsed)
            errors.push_back(ConfigError{ConfigError::InvalidSqlType{zarn_type, sql_type}});
        else
            out.sql_types.emplace(zarn_type, std::move(*parsed));
    }
    if (!errors.empty())
        return std::unexpected(std::move(errors));
    // Queries are checked while the table is still intact, because each one is validated against
    // the fact it belongs to; the table is moved into the result afterwards.
    std::vector<FactConfigError> invalid;
    for (const auto& [fact, binding] : *table)
        if (auto ok = sql_val::validate_sql(fact, binding.query()); !ok)
            invalid.push_back(
                fact_error(fact, FactConfigErrorVariant{FactConfigErrorVariant::InvalidSql{ok.error()}}));
    if (!invalid.empty())
        return std::unexpected(ConversionErrors{fact_configuration(std::move(invalid))});
    out.facts = std::move(*table);
    out.dbs = std::move(dbs);
    return out;
}

// Resolves one connection string in place. A string without a leading '$' is left as it is, and on
// failure the original reference stays untouched and is copied into the error. With "$DB_URL" the
// variable looked up is DB_URL.
std::optional<errors::InvalidConnectionString> bind(std::string& connection_string) {
    if (connection_string.empty() || connection_string.front() != '$')
        return std::nullopt;
    const std::string name = connection_string.substr(1);
    // getenv stops at the first NUL, so a name containing one would look up a shorter, different
    // variable; it is treated as not present instead.
    const char* value = name.find('\0') == std::string::npos ? std::getenv(name.c_str()) : nullptr;
    if (value == nullptr)
        return errors::InvalidConnectionString{connection_string,
                                               errors::InvalidConnectionString::Reason::NotPresent};
    std::string text(value);
    bool valid = true;
    // Walks the value one UTF-8 sequence at a time. The lead byte gives the length, with 0 for a
    // byte that cannot start a sequence, and each following byte must have the form 10xxxxxx.
    for (std::size_t i = 0; i < text.size() && valid;) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t len = c < 0x80             ? 1
                                : (c & 0xE0) == 0xC0 ? 2
                                : (c & 0xF0) == 0xE0 ? 3
                                : (c & 0xF8) == 0xF0 ? 4
                                                     : 0;
        // The length is tested against the end of the text before the continuation bytes are read.
        // A lead byte 0xE2 in last position asks for three bytes where one is left, so the value
        // is refused.
        valid = len != 0 && i + len <= text.size();
        for (std::size_t k = 1; valid && k < len; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        i += len == 0 ? 1 : len;
    }
    if (!valid)
        return errors::InvalidConnectionString{connection_string,
                                               errors::InvalidConnectionString::Reason::NotUnicode};
    connection_string = std::move(text);
    return std::nullopt;
}

} // namespace

// Mixes in the predicate, then for each argument its kind, its type and, if concrete, its id.
// Facts that compare equal must hash equal, so anything added here must also take part in the
// equality of VariableFact.
std::size_t VariableFactHash::operator()(const api::types::VariableFact& f) const noexcept {
    std::size_t h = std::hash<std::string>{}(f.predicate);
    for (const Variable& v : f.args) {
        std::size_t x = v.value.index();
        if (auto t = type_name(v))
            x ^= std::hash<std::string_view>{}(*t) + 0x9e3779b97f4a7c15ULL;
        if (const auto* c = std::get_if<Variable::Concrete>(&v.value))
            x ^= std::hash<std::string>{}(c->id) * 31;
        // Multiplying before the XOR makes the result depend on argument order, so the same
        // arguments in swapped positions normally hash differently.
        h = h * 1000003 ^ x;
    }
    return h;
}

// Cuts the text at commas, trims each piece and converts it in two steps, to a Value and then to a
// Variable. The first failure ends the parse and only its message is returned. Empty text still
// counts as one empty piece, which goes to Value::from_str like any other.
std::expected<std::vector<Variable>, std::string> parse_fact_arguments(std::string_view text) {
    std::vector<Variable> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece = trim(
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        auto value = api::Value::from_str(piece);
        if (!value)
            return std::unexpected(std::move(value.error().message));
        auto variable = Variable::try_from(std::move(*value));
        if (!variable)
            return std::unexpected(std::move(variable.error().message));
        out.push_back(std::move(*variable));
        if (comma == std::string_view::npos)
            break;
        // For "a, b" the comma is at index 1, so the next piece starts at 2 and is trimmed to "b".
        // After a trailing comma, start equals the text length, which substr accepts, giving an
        // empty piece.
        start = comma + 1;
    }
    return out;
}

// Splits the key at the first '(' into a trimmed predicate and an argument list. For "p(a, b)"
// that gives "p" and "a, b". The returned fact owns its predicate, so it does not depend on the
// key's storage.
std::expected<VariableFact, std::string> fact_from_pretty_str(std::string_view key) {
    const std::size_t open = key.find('(');
    if (open == std::string_view::npos)
        return std::unexpected(fmt::format("no parenthesis in fact: {}", key));
    std::string_view args = key.substr(open + 1);
    // Strips however many closing parentheses end the key, none included, so their number is not
    // checked.
    while (!args.empty() && args.back() == ')')
        args.remove_suffix(1);
    auto parsed = parse_fact_arguments(args);
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    return VariableFact{std::string(trim(key.substr(0, open))), std::move(*parsed)};
}

// Two facts overlap when predicate and argument count agree and every position is compatible. One
// position with two different concrete ids of the same type is enough to keep them apart.
bool is_overlap(const VariableFact& a, const VariableFact& b) {
    if (a.predicate != b.predicate || a.args.size() != b.args.size())
        return false;
    for (std::size_t i = 0; i < a.args.size(); ++i)
        if (!compatible(a.args[i], b.args[i]))
            return false;
    return true;
}

// Counts the arguments whose value is left open. The mongodb and CSV checks compare this number
// with the binding's fields, and docuql passes it to validate_variables; concrete arguments need
// no counterpart.
std::size_t typed_variable_count(const VariableFact& fact) {
    std::size_t n = 0;
    for (const Variable& v : fact.args)
        n += std::holds_alternative<Variable::Typed>(v.value) ? 1 : 0;
    return n;
}

} // namespace data_bindings

namespace data_bindings::validated::sql_common {

std::expected<DataBindingConfig, ConversionErrors> try_from(config::sql_common::ConfigFile file) {
    return convert_sql(std::move(file.facts), std::move(file.sql_types), std::move(file.dbs));
}

// Lifts the v0 database entries into the shared form and then follows the same path as the newer
// config. Just the connection string and the CA file are carried over; other members of the
// converted entry keep their defaults.
std::expected<DataBindingConfig, ConversionErrors> try_from(config::postgres::v0::ConfigFile file) {
    std::unordered_map<std::string, config::sql_common::DbConfig> dbs;
    for (auto& [name, db] : file.dbs) {
        config::sql_common::DbConfig converted;
        converted.connection_string = std::move(db.connection_string);
        converted.ssl.ca_file = std::move(db.ssl.ca_file);
        dbs.emplace(name, std::move(converted));
    }
    return convert_sql(std::move(file.facts), std::move(file.sql_types), std::move(dbs));
}

// Collects the problems of all facts before returning. A binding without a database list and one
// with an empty list both count as MissingDb.
std::optional<ConversionErrors> DataBindingConfig::validate_for_vek_sync() const {
    std::vector<errors::FactConfigError> found;
    for (const auto& [fact, binding] : facts) {
        const auto* with = std::get_if<config::sql_common::FactConfig::QueryWithDbs>(&binding.form);
        if (with == nullptr || with->dbs.empty())
            found.push_back(fact_error(fact, {errors::FactConfigErrorVariant::MissingDb{}}));
        // Without a database list there are no names to look up or count.
        if (with == nullptr)
            continue;
        std::unordered_map<std::string, std::uint32_t> counts;
        for (const std::string& name : with->dbs) {
            ++counts[name];
            if (!dbs.contains(name))
                found.push_back(fact_error(fact, {errors::FactConfigErrorVariant::UndefinedDb{name}}));
        }
        // A repeated name is reported once, however often it occurs. For a, b, a the counts are a
        // = 2 and b = 1; the first a is reported and erased, so the second a finds no entry.
        // Walking the list and not the map keeps the reports in list order.
        for (const std::string& name : with->dbs) {
            auto it = counts.find(name);
            if (it != counts.end() && it->second > 1) {
                found.push_back(fact_error(fact, {errors::FactConfigErrorVariant::DuplicateDb{name}}));
                counts.erase(it);
            }
        }
    }
    if (found.empty())
        return std::nullopt;
    return ConversionErrors{fact_configuration(std::move(found))};
}

// Stops at the first string that cannot be resolved; entries handled before it have already been
// replaced.
std::expected<void, errors::InvalidConnectionString> DataBindingConfig::bind_env_vars() {
    for (auto& [name, db] : dbs)
        if (auto e = bind(db.connection_string))
            return std::unexpected(std::move(*e));
    return {};
}

} // namespace data_bindings::validated::sql_common

namespace data_bindings::validated::mongodb {

// Converts the facts, then looks through aggregate pipelines for a $out stage, which in MongoDB
// writes results to a collection. Other query forms pass through without this check.
std::expected<DataBindingConfig, ConversionErrors> try_from(config::mongodb::ConfigFile file) {
    auto table = convert_facts(std::move(file.facts));
    if (!table)
        return std::unexpected(std::move(table.error()));
    std::vector<errors::FactConfigError> found;
    for (const auto& [fact, binding] : *table) {
        const auto* aggregate = std::get_if<config::mongodb::Query::Aggregate>(&binding.query.form);
        if (aggregate == nullptr)
            continue;
        for (const auto& stage : aggregate->stages)
            if (stage.is_object() && stage.contains("$out")) {
                found.push_back(
                    fact_error(fact, {errors::FactConfigErrorVariant::DisallowedPipelineOperator{"$out"}}));
                // One error per fact is enough, even if several stages contain the operator.
                break;
            }
    }
    if (!found.empty())
        return std::unexpected(ConversionErrors{fact_configuration(std::move(found))});
    DataBindingConfig out;
    out.facts = std::move(*table);
    out.dbs = std::move(file.dbs);
    return out;
}

std::optional<ConversionErrors> DataBindingConfig::validate_for_vek_sync() const {
    std::vector<errors::FactConfigError> found;
    for (const auto& [fact, binding] : facts) {
        if (binding.db.empty())
            found.push_back(fact_error(fact, {errors::FactConfigErrorVariant::MissingDb{}}));
        // The checks do not exclude each other: an empty name is reported as missing and, unless
        // dbs has an entry under the empty name, as undefined too.
        if (!dbs.contains(binding.db))
            found.push_back(fact_error(fact, {errors::FactConfigErrorVariant::UndefinedDb{binding.db}}));
        // Each typed variable needs one field. A fact with one typed and one concrete argument
        // therefore needs exactly one; otherwise the names that were given go into the error.
        if (typed_variable_count(fact) != binding.fields.size()) {
            std::vector<std::string> names;
            for (const auto& f : binding.fields)
                names.push_back(f.name);
            found.push_back(
                fact_error(fact, {errors::FactConfigErrorVariant::WrongNumberOfFields{std::move(names)}}));
        }
    }
    if (found.empty())
        return std::nullopt;
    return ConversionErrors{fact_configuration(std::move(found))};
}

std::expected<void, errors::InvalidConnectionString> DataBindingConfig::bind_env_vars() {
    for (auto& [name, db] : dbs)
        if (auto e = bind(db.connection_string))
            return std::unexpected(std::move(*e));
    return {};
}

} // namespace data_bindings::validated::mongodb

namespace data_bindings::validated::csv {

// Needs nothing beyond the common fact checks. The files themselves are not opened here but in
// validate_for_vek_sync.
std::expected<DataBindingConfig, ConversionErrors> try_from(config::csv::ConfigFile file) {
    auto table = convert_facts(std::move(file.facts));
    if (!table)
        return std::unexpected(std::move(table.error()));
    return DataBindingConfig{std::move(*table)};
}

namespace {

// The header check of one binding; nothing when every field is a column of the header.
std::optional<std::string> header_problem(const config::csv::FactConfig& binding) {
    // The file is opened anew for each binding, and no record after the header is requested.
    std::ifstream in(binding.path, std::ios::binary);
    if (!in)
        return std::string(std::strerror(errno));
    std::vector<char> buffer(8192);
    in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    csv_reader::Reader reader(in);
    // The result has two layers: an error means that reading failed, while success with an empty
    // optional means that there was no line to read. Both must be ruled out before the header is
    // used.
    auto header = reader.next();
    if (!header)
        return header.error();
    if (!*header)
        return std::string("Did not find first header line of CSV");
    for (const auto& field : binding.fields) {
        bool found = false;
        // Names must match a column exactly, including case and spaces. The first field without a
        // column ends the check, so later ones are not mentioned.
        for (const std::string& column : **header)
            found = found || column == field.name;
        if (!found)
            return fmt::format("Field {} not found in csv header", field.name);
    }
    return std::nullopt;
}

} // namespace

// Both checks run for each fact, so a binding whose file cannot be opened can still get a field
// count error as well.
std::optional<ConversionErrors> DataBindingConfig::validate_for_vek_sync() const {
    std::vector<errors::FactConfigError> found;
    for (const auto& [fact, binding] : facts) {
        if (auto problem = header_problem(binding))
            found.push_back(
                fact_error(fact, {errors::FactConfigErrorVariant::CsvFileError{*problem, binding.path}}));
        if (typed_variable_count(fact) != binding.fields.size()) {
            std::vector<std::string> names;
            for (const auto& f : binding.fields)
                names.push_back(f.name);
            found.push_back(
                fact_error(fact, {errors::FactConfigErrorVariant::WrongNumberOfFields{std::move(names)}}));
        }
    }
    if (found.empty())
        return std::nullopt;
    return ConversionErrors{fact_configuration(std::move(found))};
}

} // namespace data_bindings::validated::csv

namespace data_bindings::validated::docuql {

// Works in two passes over the facts. The first parses each query and wraps it, and any failure
// there returns before the second, which checks the wrapped queries against their facts. The
// second pass can thus rely on every fact having a usable query.
std::expected<DataBindingConfig, ConversionErrors> try_from(config::docuql::ConfigFile file) {
    auto table = convert_facts(std::move(file.facts));
    if (!table)
        return std::unexpected(std::move(table.error()));
    DataBindingConfig out;
    std::vector<errors::FactConfigError> found;
    for (auto& [fact, binding] : *table) {
        auto node = ::docuql::parse_node(binding.query);
        if (!node) {
            found.push_back(fact_error(
                fact, {errors::FactConfigErrorVariant::DocuQLParseError{std::move(node.error())}}));
            continue;
        }
        auto wrapper = ::docuql::DocuQLWrapper::make(std::move(*node));
        if (!wrapper) {
            found.push_back(
                fact_error(fact, {errors::FactConfigErrorVariant::DocuQLValidationError{wrapper.error()}}));
            continue;
        }
        // Keys in the table are const while iterating, so the fact is copied, whereas the wrapper
        // and the collection name are moved.
        out.facts.insert_or_assign(fact, FactConfig{std::move(*wrapper), std::move(binding.collection)});
    }
    if (!found.empty())
        return std::unexpected(ConversionErrors{fact_configuration(std::move(found))});
    for (auto& [name, collection] : file.collections) {
        CollectionConfig converted{::docuql::Field::from_str(std::move(collection.pk)), {}};
        for (std::string& field : collection.unique)
            converted.unique.push_back(::docuql::Field::from_str(std::move(field)));
        out.collections.insert_or_assign(name, std::move(converted));
    }
    for (const auto& [fact, binding] : out.facts) {
        auto ok = binding.query.validate_variables(typed_variable_count(fact));
        // The list check runs only if the variable check passed, so a fact yields at most one
        // error in this pass.
        if (ok)
            ok = binding.query.validate_singleton_lists();
        if (!ok)
            found.push_back(
                fact_error(fact, {errors::FactConfigErrorVariant::DocuQLValidationError{ok.error()}}));
    }
    if (!found.empty())
        return std::unexpected(ConversionErrors{fact_configuration(std::move(found))});
    return out;
}

} // namespace data_bindings::validated::docuql
