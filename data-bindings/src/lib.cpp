/*
 * Loads a data binding configuration from YAML and checks it for one of two uses, sync or filter.
 * Both paths go through read_and_convert(), which parses the text and turns the layout it finds
 * into the validated form for that source. Sync then refuses docuql, runs the sync checks and
 * binds environment variables where the source has them, while filter only makes sure that builtin
 * Zarn types are not redefined. Reading yields the narrower ReadError, which from_read() widens to
 * the public DataBindingError. A loaded configuration can afterwards be compared with a policy
 * through validate_zarn().
 */
#include "data_bindings/data_bindings.hpp"

#include <fmt/core.h>

#include "zarn_core/kb.hpp"
#include "zarn_core/zarn.hpp"

namespace data_bindings {

namespace {

// Merges the lambdas into one overload set for std::visit. Where a generic `auto` lambda stands
// beside one for a specific type, the specific one wins for that type, and several visitors below
// depend on this.
template <class... Ts> struct overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> overloaded(Ts...) -> overloaded<Ts...>;

using ReadError = std::variant<errors::ConfigError, errors::ConfigFileErrors>;

// Both alternatives of ReadError are also accepted by DataBindingError, so the generic lambda only
// rewraps the value it is handed.
DataBindingError from_read(ReadError e) {
    return std::visit([](auto&& v) { return DataBindingError{std::move(v)}; }, std::move(e));
}

// Shared by the SQL sources, whose files go through the same sql_common conversion. to_variant
// then wraps the result in the postgres or mysql type, which is all that tells them apart from
// here on.
template <class T, class F> std::expected<DataBindingConfig, ReadError> convert(T file, F to_variant) {
    auto converted = validated::sql_common::try_from(std::move(file));
    if (!converted)
        return std::unexpected(ReadError{errors::ConfigFileErrors{std::move(converted.error())}});
    return DataBindingConfig{to_variant(std::move(*converted))};
}

// Runs the steps in a fixed order and stops at the first that fails: read, check for sync, bind
// environment variables.
std::expected<DataBindingConfig, DataBindingError> for_sync(std::string_view text, bool strict) {
    auto config = read_and_convert(text, strict);
    if (!config)
        return std::unexpected(from_read(std::move(config.error())));
    // Holds the first failure, or nothing if the configuration passed. The lambdas take the
    // configuration by non-const reference, so bind_env_vars() changes it in place before it is
    // moved out below.
    std::optional<DataBindingError> failure =
        std::visit(overloaded{
                       [](validated::docuql::DataBindingConfig&) -> std::optional<DataBindingError> {
                           return DataBindingError{DataBindingError::DocuqlUnsupportedForSync{}};
                       },
                       [](validated::csv::DataBindingConfig& c) -> std::optional<DataBindingError> {
                           // CSV has its own lambda because it is checked for sync like the others
                           // but has no environment variables to bind.
                           if (auto errors = c.validate_for_vek_sync())
                               return DataBindingError{errors::DataBindingErrors{std::move(*errors)}};
                           return std::nullopt;
                       },
                       [](auto& c) -> std::optional<DataBindingError> {
                           if (auto errors = c.validate_for_vek_sync())
                               return DataBindingError{errors::DataBindingErrors{std::move(*errors)}};
                           // Bound only after validation has passed, so a configuration with
                           // errors reports those and not a variable that isn't set.
                           if (auto bound = c.bind_env_vars(); !bound)
                               return DataBindingError{std::move(bound.error())};
                           return std::nullopt;
                       },
                   },
                   config->value);
    if (failure)
        return std::unexpected(std::move(*failure));
    return std::move(*config);
}

} // namespace

std::string DataBindingError::to_string() const {
    return std::visit(overloaded{
                          [](const DocuqlUnsupportedForSync&) {
                              return std::string("unsupported `source` for Vek Sync: docuql");
                          },
                          [](const auto& e) { return e.to_string(); },
                      },
                      value);
}

std::expected<DataBindingConfig, ReadError> read_and_convert(std::string_view text, bool strict) {
    // Strictness matters only in this parse; the conversions that follow are the same for both
    // modes.
    auto file = strict ? config::ConfigFile::from_yaml_strict(text) : config::ConfigFile::from_yaml(text);
    if (!file)
        return std::unexpected(ReadError{std::move(file.error())});
    // Returns std::unexpected by itself, which converts to the expected type of whichever lambda
    // below returns it.
    auto fail = [](ConversionErrors e) {
        return std::unexpected(ReadError{errors::ConfigFileErrors{std::move(e)}});
    };
    // Each lambda spells out its return type because std::visit needs the same one from all of
    // them. The file is moved out of the layout, so `file` must not be read after the visit. Both
    // Postgres layouts end in the same validated type, and later code doesn't see which one was
    // used.
    return std::visit(overloaded{
                          [&](config::PostgresV0& f) -> std::expected<DataBindingConfig, ReadError> {
                              return convert(std::move(f.file), [](auto c) {
                                  return validated::postgres::DataBindingConfig{std::move(c)};
                              });
                          },
                          [&](config::PostgresV1& f) -> std::expected<DataBindingConfig, ReadError> {
                              return convert(std::move(f.file), [](auto c) {
                                  return validated::postgres::DataBindingConfig{std::move(c)};
                              });
                          },
                          [&](config::Mysql& f) -> std::expected<DataBindingConfig, ReadError> {
                              return convert(std::move(f.file), [](auto c) {
                                  return validated::mysql::DataBindingConfig{std::move(c)};
                              });
                          },
                          [&](config::Mongodb& f) -> std::expected<DataBindingConfig, ReadError> {
                              auto c = validated::mongodb::try_from(std::move(f.file));
                              if (!c)
                                  return fail(std::move(c.error()));
                              return DataBindingConfig{std::move(*c)};
                          },
                          [&](config::Csv& f) -> std::expected<DataBindingConfig, ReadError> {
                              auto c = validated::csv::try_from(std::move(f.file));
                              if (!c)
                                  return fail(std::move(c.error()));
                              return DataBindingConfig{std::move(*c)};
                          },
                          [&](config::Docuql& f) -> std::expected<DataBindingConfig, ReadError> {
                              auto c = validated::docuql::try_from(std::move(f.file));
                              if (!c)
                                  return fail(std::move(c.error()));
                              return DataBindingConfig{std::move(*c)};
                          },
                      },
                      file->layout);
}

std::expected<DataBindingConfig, DataBindingError>
DataBindingConfig::from_yaml_for_sync_strict(std::string_view text) {
    return for_sync(text, true);
}

std::expected<DataBindingConfig, DataBindingError>
DataBindingConfig::from_yaml_for_sync(std::string_view text) {
    return for_sync(text, false);
}

std::expected<DataBindingConfig, DataBindingError>
DataBindingConfig::from_yaml_for_filter(std::string_view text) {
    // Always reads in the lenient mode. Unlike sync, this path accepts docuql, skips
    // validate_for_vek_sync() and binds no environment variables.
    auto config = read_and_convert(text, false);
    if (!config)
        return std::unexpected(from_read(std::move(config.error())));
    // Points into config->value, so it must be used before the configuration is moved out. It
    // stays null for the sources other than Postgres and MySQL, and the check is then skipped.
    const std::unordered_map<std::string, sql_val::SqlType>* sql_types = nullptr;
    if (auto* p = std::get_if<validated::postgres::DataBindingConfig>(&config->value))
        sql_types = &p->sql_types;
    if (auto* m = std::get_if<validated::mysql::DataBindingConfig>(&config->value))
        sql_types = &m->sql_types;
    if (sql_types != nullptr)
        if (auto ok = check_builtin_types(*sql_types); !ok)
            return std::unexpected(DataBindingError{std::move(ok.error())});
    return std::move(*config);
}

// Gathers every redefined builtin instead of stopping at the first. The map is unordered, so the
// order of the messages is not fixed.
std::expected<void, errors::SourceErrors>
check_builtin_types(const std::unordered_map<std::string, sql_val::SqlType>& sql_types) {
    errors::SourceErrors found;
    for (const auto& [zarn_type, sql_type] : sql_types)
        if (zarn_type == "Integer" || zarn_type == "Boolean" || zarn_type == "String")
            found.errors.push_back(fmt::format("Cannot redefine Zarn builtin type {}", zarn_type));
    if (found.errors.empty())
        return {};
    return std::unexpected(std::move(found));
}

// Checks each configured fact's predicate and argument types against the policy and joins all
// complaints into one text, with a blank line between them. Nothing is changed, and a
// configuration without facts passes.
std::expected<void, std::string> DataBindingConfig::validate_zarn(const zarn_core::zarn::Zarn& zarn) const {
    std::string failures;
    auto check = [&](const auto& facts) {
        for (const auto& [fact, binding] : facts) {
            std::vector<zarn_core::kb::Type> types;
            types.reserve(fact.args.size());
            for (const api::types::Variable& v : fact.args)
                types.push_back(api::types::to_kb_type(v));
            // check_type() gives a reason when the fact does not fit the policy, and nothing when
            // it does.
            if (auto why = zarn.check_type(fact.predicate, types)) {
                if (!failures.empty())
                    failures += "\n\n";
                failures += fmt::format("Fact {} is not used in policy:\n{}", fact.to_string(), *why);
            }
        }
    };
    // Works for any source whose configuration has a `facts` map keyed by the fact; the binding
    // itself is not looked at.
    std::visit([&](const auto& c) { check(c.facts); }, value);
    if (failures.empty())
        return {};
    return std::unexpected(std::move(failures));
}

} // namespace data_bindings
