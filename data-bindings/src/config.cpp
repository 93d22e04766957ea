/*
 * Turns the YAML text of a data-binding file into a typed ConfigFile, chosen by its `source` and,
 * for postgres, by the strict flag. The text is read twice: one pass picks out `source`, the next
 * reads the layout that belongs to it. Each layout reader passes a field table to Reader::record,
 * and its callback acts on the index in that table, so table and callback must change together.
 * Failures travel up as Status or Result and become a ConfigError in the dispatch code. A check of
 * version and source follows every layout except the older postgres one.
 */
#include "data_bindings/config.hpp"

#include <array>

#include <fmt/core.h>

#include "data_bindings/yaml.hpp"

namespace data_bindings::config {

namespace {

using yaml::Error;
using yaml::Field;
using yaml::Path;
using yaml::Reader;
using yaml::RecordLayout;
using yaml::Status;
template <class T> using Result = yaml::Result<T>;

// Moves a good result into `out` and returns only the Status, which is what a field callback has
// to hand back. On an error `out` keeps the value it had.
template <class T> Status assign(Result<T> r, T& out) {
    if (!r)
        return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
}

// An optional text: a YAML null leaves it unset.
Status optional_text(Reader& r, std::size_t node, const Path& path, std::optional<std::string>& out) {
    auto null = r.is_null(node);
    // is_null is not given the path, so its error gets position and path here. text receives the
    // path itself, and its error goes up unchanged.
    if (!null)
        return std::unexpected(r.place(std::move(null.error()), node, path));
    if (*null) {
        out.reset();
        return {};
    }
    auto t = r.text(node, path);
    if (!t)
        return std::unexpected(std::move(t.error()));
    out = std::move(*t);
    return {};
}

// Adds to `out` without clearing it first. If a key is handed over twice, insert_or_assign lets
// the later value win.
Status text_map(Reader& r, std::size_t node, const Path& path,
                std::unordered_map<std::string, std::string>& out) {
    return r.map(node, path, [&](std::string key, std::size_t value, const Path& child) -> Status {
        auto t = r.text(value, child);
        if (!t)
            return std::unexpected(std::move(t.error()));
        out.insert_or_assign(std::move(key), std::move(*t));
        return {};
    });
}

// Appends in the order the items are handed over and does not clear `out`, so the caller must pass
// an empty vector to get exactly the list in the document.
Status text_list(Reader& r, std::size_t node, const Path& path, std::vector<std::string>& out) {
    return r.seq(node, path, [&](std::size_t, std::size_t item, const Path& child) -> Status {
        auto t = r.text(item, child);
        if (!t)
            return std::unexpected(std::move(t.error()));
        out.push_back(std::move(*t));
        return {};
    });
}

// ---- SQL layouts ----

constexpr std::array kSslFields = {Field{"ca_file"}, Field{"use_system_certs"}, Field{"ssl_mode"}};
// Shared by read_db and read_v0_db. Both treat index 0 as the connection string and every other
// index as `ssl`, so a third entry would end up in the ssl branch of both.
constexpr std::array kDbFields = {Field{"connection_string", true}, Field{"ssl"}};

// A null clears `out`, one of the two known words sets it, and everything else is an error. The
// words are compared exactly, so `Require` is reported as an unknown variant.
Status read_ssl_mode(Reader& r, std::size_t node, const Path& path, std::optional<sql_common::SslMode>& out) {
    auto null = r.is_null(node);
    if (!null)
        return std::unexpected(r.place(std::move(null.error()), node, path));
    if (*null) {
        out.reset();
        return {};
    }
    // The event list is read directly below, so the node is first resolved to the index of the
    // event to look at. Later errors are placed at that index and not at `node`.
    auto at = r.resolve(node);
    if (!at)
        return std::unexpected(at.error());
    const yaml::Event& e = r.document().events[*at];
    // The kind is tested before the value, so a sequence or mapping gives a type error and not a
    // complaint about an unknown variant.
    if (e.kind != yaml::Event::Kind::Scalar)
        return std::unexpected(r.place(r.invalid_type(*at, "variant identifier"), *at, path));
    if (e.value == "require")
        out = sql_common::SslMode::Require;
    else if (e.value == "prefer")
        out = sql_common::SslMode::Prefer;
    else
        return std::unexpected(
            r.place(Error::bare(fmt::format("unknown variant `{}`, expected `require` or `prefer`", e.value)),
                    *at, path));
    return {};
}

// The case numbers are positions in kSslFields: 0 is `ca_file`, 1 is `use_system_certs`, and the
// rest is `ssl_mode`. A null is accepted for each of them and leaves that setting unset.
Status read_ssl(Reader& r, std::size_t node, const Path& path, sql_common::SslConfig& out) {
    return r.record(node, path, {"struct SslConfig", kSslFields},
                    [&](std::size_t field, std::size_t value, const Path& child) -> Status {
                        switch (field) {
                        case 0:
                            return optional_text(r, value, child, out.ca_file);
                        // Null, true and false stay three different states. A null must be caught
                        // before boolean is called, and it leaves the optional empty instead of
                        // storing false.
                        case 1: {
                            auto null = r.is_null(value);
                            if (!null)
                                return std::unexpected(r.place(std::move(null.error()), value, child));
                            if (*null) {
                                out.use_system_certs.reset();
                                return {};
                            }
                            auto b = r.boolean(value, child);
                            if (!b)
                                return std::unexpected(std::move(b.error()));
                            out.use_system_certs = *b;
                            return {};
                        }
                        default:
                            return read_ssl_mode(r, value, child, out.ssl_mode);
                        }
                    });
}

// The ssl settings are written straight into `out.ssl`. When the callback is not called for `ssl`,
// they stay as DbConfig constructed them.
Status read_db(Reader& r, std::size_t node, const Path& path, sql_common::DbConfig& out) {
    return r.record(node, path, {"struct DbConfig", kDbFields},
                    [&](std::size_t field, std::size_t value, const Path& child) -> Status {
                        if (field == 0)
                            return assign(r.text(value, child), out.connection_string);
                        return read_ssl(r, value, child, out.ssl);
                    });
}

// The only ssl field of the older layout, which is why the inner callback in read_v0_db can ignore
// its index. A second entry would need a branch there.
constexpr std::array kV0SslFields = {Field{"ca_file"}};

// Uses the outer field table of read_db but its own one-entry table for `ssl`, so
// `use_system_certs` and `ssl_mode` are not among the fields it stores.
Status read_v0_db(Reader& r, std::size_t node, const Path& path, postgres::v0::DbConfig& out) {
    return r.record(node, path, {"struct DbConfig", kDbFields, false},
                    [&](std::size_t field, std::size_t value, const Path& child) -> Status {
                        if (field == 0)
                            return assign(r.text(value, child), out.connection_string);
                        return r.record(value, child, {"struct SslConfig", kV0SslFields, false},
                                        [&](std::size_t, std::size_t v, const Path& c) -> Status {
                                            return optional_text(r, v, c, out.ssl.ca_file);
                                        });
                    });
}

// The two forms of a fact binding, tried on the buffered value: `dbs` (or `db`) with `query`, then
// `query` alone. Only strings count as texts here.
std::optional<sql_common::FactConfig> fact_form(const ::docuql::YamlValue& v, bool skip_unknown) {
    using K = ::docuql::YamlValue::Kind;
    // No match is reported as nullopt and not as an error, because the wording of the error
    // depends on the caller's layout.
    if (v.kind != K::Mapping)
        return std::nullopt;
    // Brings both spellings of a database list to one shape: the string `main` and the sequence
    // `[main]` both give {"main"}. An empty sequence gives an empty list, which still counts as
    // present. A single item that is not a string rejects the whole list.
    auto dbs_of = [](const ::docuql::YamlValue& d) -> std::optional<std::vector<std::string>> {
        if (d.kind == K::String)
            return std::vector<std::string>{d.text};
        if (d.kind != K::Sequence)
            return std::nullopt;
        std::vector<std::string> out;
        for (const auto& item : d.items) {
            if (item.kind != K::String)
                return std::nullopt;
            out.push_back(item.text);
        }
        return out;
    };
    // QueryWithDbs
    {
        // Clearing `ok` gives up only this first form. The loop is left with break and not with
        // return, so that the second form still gets its turn.
        bool ok = true;
        std::optional<std::vector<std::string>> dbs;
        std::optional<std::string> query;
        bool seen_dbs = false;
        bool seen_query = false;
        for (const auto& [key, value] : v.entries) {
            // A key that is not a string rejects the form even when unknown keys are skipped. The
            // second loop has the same rule, so such a mapping matches neither form.
            if (key.kind != K::String) {
                ok = false;
                break;
            }
            if (key.text == "dbs" || key.text == "db") {
                // `dbs` and `db` are two spellings of one field and share this flag. A mapping
                // with both therefore counts as a duplicate and fails this form, whichever comes
                // first.
                if (seen_dbs) {
                    ok = false;
                    break;
                }
                seen_dbs = true;
                dbs = dbs_of(value);
                if (!dbs) {
                    ok = false;
                    break;
                }
            } else if (key.text == "query") {
                if (seen_query || value.kind != K::String) {
                    ok = false;
                    break;
                }
                seen_query = true;
                // The text is copied because `v` is const and the second form may have to read the
                // same entry again.
                query = value.text;
            } else if (!skip_unknown) {
                ok = false;
                break;
            }
        }
        // Both parts are needed. A mapping that holds just `query` gets here with `ok` still true
        // but without `dbs`, and goes on to the second form.
        if (ok && dbs && query)
            return sql_common::FactConfig{
                sql_common::FactConfig::QueryWithDbs{std::move(*dbs), std::move(*query)}};
    }
    // Query
    std::optional<std::string> query;
    // Starts again from the first entry. Without skip_unknown `query` must be the only key, so a
    // mapping of `query` and an unusable `dbs` matches nothing. With skip_unknown the same mapping
    // passes as a plain Query, and its `dbs` is ignored.
    for (const auto& [key, value] : v.entries) {
        if (key.kind != K::String)
            return std::nullopt;
        if (key.text == "query") {
            // The optional doubles as the duplicate marker: a second `query` finds it filled and
            // rejects the mapping.
            if (query || value.kind != K::String)
                return std::nullopt;
            query = value.text;
        } else if (!skip_unknown) {
            return std::nullopt;
        }
    }
    // An empty mapping passes both loops without an objection and is turned away here.
    if (!query)
        return std::nullopt;
    return sql_common::FactConfig{sql_common::FactConfig::Query{std::move(*query)}};
}

// Each fact is first buffered as a whole value, since fact_form may walk through it twice. `older`
// has two effects: it lets fact_form skip unknown keys, and it selects the error text of the older
// layout.
Status read_sql_facts(Reader& r, std::size_t node, const Path& path,
                      OrderedMap<std::string, sql_common::FactConfig>& out, bool older) {
    return r.map(node, path, [&](std::string key, std::size_t value, const Path& child) -> Status {
        auto buffered = r.value(value, child);
        if (!buffered)
            return std::unexpected(std::move(buffered.error()));
        auto form = fact_form(*buffered, older);
        // This error is built without a call to place, so no position or path is added at this
        // level.
        if (!form)
            return std::unexpected(
                Error::bare(older ? "data did not match any variant of untagged enum FactConfig"
                                  : "invalid fact config"));
        out.insert_or_assign(std::move(key), std::move(*form));
        return {};
    });
}

constexpr std::array kSqlFields = {Field{"source"}, Field{"version"}, Field{"facts", true},
                                   Field{"sql_types"}, Field{"dbs"}};
// Holds the same names in the same order as kSqlFields, because the one callback in read_sql
// serves both tables by index. They differ only in the flag on `source` and `version`.
constexpr std::array kMysqlFields = {Field{"source", true}, Field{"version", true}, Field{"facts", true},
                                     Field{"sql_types"}, Field{"dbs"}};

// Reads the layout shared by postgres and mysql. `mysql` only selects the field table; the values
// of version and source are compared later, in validate.
Result<sql_common::ConfigFile> read_sql(Reader& r, std::size_t root, bool mysql) {
    sql_common::ConfigFile file;
    // These values remain when the callback is not called for the two fields. A postgres file that
    // names neither thus carries "postgres" and "1", which is just what check accepts.
    file.source = "postgres";
    file.version = "1";
    const Path path;
    auto ok = r.record(
        root, path, {"struct ConfigFile", mysql ? std::span<const Field>(kMysqlFields) : kSqlFields},
        [&](std::size_t field, std::size_t value, const Path& child) -> Status {
            switch (field) {
            case 0:
                return assign(r.text(value, child), file.source);
            case 1:
                return assign(r.text(value, child), file.version);
            case 2:
                return read_sql_facts(r, value, child, file.facts, false);
            case 3:
                return text_map(r, value, child, file.sql_types);
            default:
                return r.map(value, child, [&](std::string key, std::size_t v, const Path& c) -> Status {
                    // Each database is filled in a local object and stored only after read_db
                    // succeeded, so a half-read entry never reaches the map.
                    sql_common::DbConfig db;
                    if (auto ok = read_db(r, v, c, db); !ok)
                        return ok;
                    file.dbs.insert_or_assign(std::move(key), std::move(db));
                    return {};
                });
            }
        });
    // A failure at any depth discards the partly filled file; callers get either a complete one or
    // an error.
    if (!ok)
        return std::unexpected(std::move(ok.error()));
    return file;
}

// Has no `source` or `version`, so `facts` is index 0 here but index 2 in kSqlFields. The cases in
// read_v0 are shifted by two against those in read_sql for that reason.
constexpr std::array kV0Fields = {Field{"facts", true}, Field{"sql_types"}, Field{"dbs"}};

// The table gives this reader no version or source to store, so its result goes back from
// read_config without a validate step.
Result<postgres::v0::ConfigFile> read_v0(Reader& r, std::size_t root) {
    postgres::v0::ConfigFile file;
    const Path path;
    auto ok = r.record(root, path, {"struct ConfigFile", kV0Fields, false},
                       [&](std::size_t field, std::size_t value, const Path& child) -> Status {
                           switch (field) {
                           case 0:
                               // The final `true` selects the older rules for facts: unknown keys
                               // are skipped, so a fact with `query` and some other key is still
                               // accepted.
                               return read_sql_facts(r, value, child, file.facts, true);
                           case 1:
                               return text_map(r, value, child, file.sql_types);
                           default:
                               return r.map(value, child,
                                            [&](std::string key, std::size_t v, const Path& c) -> Status {
                                                postgres::v0::DbConfig db;
                                                if (auto ok = read_v0_db(r, v, c, db); !ok)
                                                    return ok;
                                                file.dbs.insert_or_assign(std::move(key), std::move(db));
                                                return {};
                                            });
                           }
                       });
    if (!ok)
        return std::unexpected(std::move(ok.error()));
    return file;
}

// ---- MongoDB ----

constexpr std::array kMongoFields = {Field{"source", true}, Field{"version", true}, Field{"facts", true},
                                     Field{"dbs"}};
// One entry only, so the callback in read_mongo that uses it writes the connection string without
// looking at the index.
constexpr std::array kMongoDbFields = {Field{"connection_string", true}};
constexpr std::array kMongoFactFields = {Field{"db", true}, Field{"collection", true}, Field{"fields", true},
                                         Field{"query", true}};
// `is_array` also carries the spelling `isArray`. The callback sees just the index, 0 for the name
// and 1 for the flag.
constexpr std::array kMongoFieldFields = {Field{"name", true}, Field{"is_array", false, "isArray"}};
// Lists three spellings for two fields, so positions in this list are not the indexes that the
// callback receives. It is passed to record next to the field table.
constexpr std::array<std::string_view, 3> kMongoFieldNames = {"name", "isArray", "is_array"};
constexpr std::array kQueryInputFields = {Field{"find"}, Field{"aggregate"}};

// Puts a fresh object into `out` before reading, so an empty mapping still yields an object and
// anything `out` held before is gone.
Status json_object(Reader& r, std::size_t node, const Path& path, api::json::Tree& out) {
    out = api::json::Tree::object();
    return r.map(node, path, [&](std::string key, std::size_t value, const Path& child) -> Status {
        auto v = r.json(value, child);
        if (!v)
            return std::unexpected(std::move(v.error()));
        out[key] = std::move(*v);
        return {};
    });
}

// Collects both forms first and decides after the whole record has been read, because the two keys
// may come in either order. A null counts as not given: a `find` mapping next to a null
// `aggregate` is a valid Find.
Status read_query(Reader& r, std::size_t node, const Path& path, mongodb::Query& out) {
    std::optional<api::json::Tree> find;
    std::optional<std::vector<api::json::Tree>> aggregate;
    auto ok =
        r.record(node, path, {"struct QueryInput", kQueryInputFields},
                 [&](std::size_t field, std::size_t value, const Path& child) -> Status {
                     auto null = r.is_null(value);
                     if (!null)
                         return std::unexpected(r.place(std::move(null.error()), value, child));
                     if (*null) {
                         if (field == 0)
                             find.reset();
                         else
                             aggregate.reset();
                         return {};
                     }
                     if (field == 0) {
                         // Filling the optional before the read gives json_object a target and
                         // marks `find` as given even when its mapping is empty.
                         find.emplace();
                         return json_object(r, value, child, *find);
                     }
                     // An empty sequence leaves an engaged, empty vector, so it becomes an
                     // Aggregate without stages and not an absent one.
                     aggregate.emplace();
                     return r.seq(value, child, [&](std::size_t, std::size_t item, const Path& c) -> Status {
                         api::json::Tree stage;
                         if (auto ok = json_object(r, item, c, stage); !ok)
                             return ok;
                         aggregate->push_back(std::move(stage));
                         return {};
                     });
                 });
    if (!ok)
        return ok;
    // This test has to come before the two single ones, otherwise `find` would quietly win over
    // `aggregate`. The stages are gathered into one array just so that they can be printed in the
    // message.
    if (find && aggregate) {
        api::json::Tree stages = api::json::Tree::array();
        for (const auto& s : *aggregate)
            stages.push_back(s);
        // The doubled braces are fmt escapes and print as single ones; the two plain pairs take
        // the dumped values.
        return std::unexpected(Error::bare(fmt::format("Cannot specify both `find` and `aggregate`: "
                                                       "QueryInput {{ find: Some({}), aggregate: Some({}) }}",
                                                       find->dump(), stages.dump())));
    }
    if (find) {
        out.form = mongodb::Query::Find{std::move(*find)};
        return {};
    }
    if (aggregate) {
        out.form = mongodb::Query::Aggregate{std::move(*aggregate)};
        return {};
    }
    // Reached when neither key was given and also when each one given was null.
    return std::unexpected(Error::bare("Must specify either `find` or `aggregate`"));
}

// Writes straight into `out` and appends to `out.fields`, so the caller has to pass a fresh
// FactConfig for each fact, as read_mongo does.
Status read_mongo_fact(Reader& r, std::size_t node, const Path& path, mongodb::FactConfig& out) {
    return r.record(
        node, path, {"struct FactConfig", kMongoFactFields},
        [&](std::size_t field, std::size_t value, const Path& child) -> Status {
            switch (field) {
            case 0:
                return assign(r.text(value, child), out.db);
            case 1:
                return assign(r.text(value, child), out.collection);
            case 2:
                return r.seq(value, child, [&](std::size_t, std::size_t item, const Path& c) -> Status {
                    // A new Field for every item keeps `is_array` from carrying over: an item that
                    // does not set it has the value from construction, not that of the item
                    // before.
                    mongodb::Field f;
                    auto ok = r.record(item, c, {"struct Field", kMongoFieldFields, true, kMongoFieldNames},
                                       [&](std::size_t k, std::size_t v, const Path& cc) -> Status {
                                           if (k == 0)
                                               return assign(r.text(v, cc), f.name);
                                           return assign(r.boolean(v, cc), f.is_array);
                                       });
                    if (!ok)
                        return ok;
                    out.fields.push_back(std::move(f));
                    return {};
                });
            default:
                return read_query(r, value, child, out.query);
            }
        });
}

// Stores version and source as they were read. A wrong value is no error at this stage;
// mongodb::ConfigFile::validate rejects it afterwards.
Result<mongodb::ConfigFile> read_mongo(Reader& r, std::size_t root) {
    mongodb::ConfigFile file;
    const Path path;
    auto ok = r.record(
        root, path, {"struct ConfigFile", kMongoFields},
        [&](std::size_t field, std::size_t value, const Path& child) -> Status {
            switch (field) {
            case 0:
                return assign(r.text(value, child), file.source);
            case 1:
                return assign(r.text(value, child), file.version);
            case 2:
                return r.map(value, child, [&](std::string key, std::size_t v, const Path& c) -> Status {
                    // The fact enters the map only once it is complete. A name that is handed over
                    // twice keeps the later fact as a whole; the two are not merged.
                    mongodb::FactConfig fact;
                    if (auto ok = read_mongo_fact(r, v, c, fact); !ok)
                        return ok;
                    file.facts.insert_or_assign(std::move(key), std::move(fact));
                    return {};
                });
            default:
                return r.map(value, child, [&](std::string key, std::size_t v, const Path& c) -> Status {
                    mongodb::DbConfig db;
                    auto ok = r.record(v, c, {"struct DbConfig", kMongoDbFields},
                                       [&](std::size_t, std::size_t vv, const Path& cc) -> Status {
                                           return assign(r.text(vv, cc), db.connection_string);
                                       });
                    if (!ok)
                        return ok;
                    file.dbs.insert_or_assign(std::move(key), std::move(db));
                    return {};
                });
            }
        });
    if (!ok)
        return std::unexpected(std::move(ok.error()));
    return file;
}

// ---- CSV ----

constexpr std::array kCsvFields = {Field{"source", true}, Field{"version", true}, Field{"facts", true}};
// `fields` is index 0 and `path` index 1. The callback tests for 1 and takes everything else as
// `fields`, so a new entry needs its own branch.
constexpr std::array kCsvFactFields = {Field{"fields", true}, Field{"path", true}};
constexpr std::array kCsvFieldFields = {Field{"name", true}};

// The callbacks nest from file to facts to fact to field, and each writes by reference into a
// local of the one around it. This relies on the Reader running a callback before its own call
// returns.
Result<csv::ConfigFile> read_csv(Reader& r, std::size_t root) {
    csv::ConfigFile file;
    const Path path;
    auto ok = r.record(
        root, path, {"struct ConfigFile", kCsvFields},
        [&](std::size_t field, std::size_t value, const Path& child) -> Status {
            switch (field) {
            case 0:
                return assign(r.text(value, child), file.source);
            case 1:
                return assign(r.text(value, child), file.version);
            // Covers `facts` alone at present. A field added to kCsvFields would be read as a map
            // of facts until it gets a case of its own.
            default:
                return r.map(value, child, [&](std::string key, std::size_t v, const Path& c) -> Status {
                    csv::FactConfig fact;
                    auto ok = r.record(
                        v, c, {"struct FactConfig", kCsvFactFields},
                        [&](std::size_t k, std::size_t vv, const Path& cc) -> Status {
                            if (k == 1)
                                return assign(r.text(vv, cc), fact.path);
                            return r.seq(
                                vv, cc, [&](std::size_t, std::size_t item, const Path& ic) -> Status {
                                    csv::Field f;
                                    auto ok =
                                        r.record(item, ic, {"struct Field", kCsvFieldFields},
                                                 [&](std::size_t, std::size_t n, const Path& nc) -> Status {
                                                     return assign(r.text(n, nc), f.name);
                                                 });
                                    if (!ok)
                                        return ok;
                                    // The field is appended after its record was read without
                                    // error, so the order of `fields` follows the order of the
                                    // items.
                                    fact.fields.push_back(std::move(f));
                                    return {};
                                });
                        });
                    if (!ok)
                        return ok;
                    file.facts.insert_or_assign(std::move(key), std::move(fact));
                    return {};
                });
            }
        });
    if (!ok)
        return std::unexpected(std::move(ok.error()));
    return file;
}

// ---- document queries ----

constexpr std::array kDocuqlFields = {Field{"source", true}, Field{"version", true}, Field{"facts", true},
                                      Field{"collections"}};
// Index 0 is read as a text, while index 1 is kept as a general YAML value.
constexpr std::array kDocuqlFactFields = {Field{"collection", true}, Field{"query", true}};
constexpr std::array kCollectionFields = {Field{"pk", true}, Field{"unique"}};

// Follows the same pattern as the MongoDB reader: a map entry is built in a local, stored when it
// is complete, and dropped together with the file on an error.
Result<docuql::ConfigFile> read_docuql(Reader& r, std::size_t root) {
    docuql::ConfigFile file;
    const Path path;
    auto ok = r.record(
        root, path, {"struct ConfigFile", kDocuqlFields},
        [&](std::size_t field, std::size_t value, const Path& child) -> Status {
            switch (field) {
            case 0:
                return assign(r.text(value, child), file.source);
            case 1:
                return assign(r.text(value, child), file.version);
            case 2:
                return r.map(value, child, [&](std::string key, std::size_t v, const Path& c) -> Status {
                    docuql::FactConfig fact;
                    auto ok = r.record(v, c, {"struct FactConfig", kDocuqlFactFields},
                                       [&](std::size_t k, std::size_t vv, const Path& cc) -> Status {
                                           if (k == 0)
                                               return assign(r.text(vv, cc), fact.collection);
                                           // The query is stored as a YAML value whose shape is
                                           // not examined here, so a malformed query does not show
                                           // up as a layout error from this callback.
                                           return assign(r.value(vv, cc), fact.query);
                                       });
                    if (!ok)
                        return ok;
                    file.facts.insert_or_assign(std::move(key), std::move(fact));
                    return {};
                });
            default:
                return r.map(value, child, [&](std::string key, std::size_t v, const Path& c) -> Status {
                    // `unique` is filled by text_list, which appends. A new CollectionConfig for
                    // each entry keeps the lists of two collections apart.
                    docuql::CollectionConfig collection;
                    auto ok = r.record(v, c, {"struct CollectionConfig", kCollectionFields},
                                       [&](std::size_t k, std::size_t vv, const Path& cc) -> Status {
                                           if (k == 0)
                                               return assign(r.text(vv, cc), collection.pk);
                                           return text_list(r, vv, cc, collection.unique);
                                       });
                    if (!ok)
                        return ok;
                    file.collections.insert_or_assign(std::move(key), std::move(collection));
                    return {};
                });
            }
        });
    if (!ok)
        return std::unexpected(std::move(ok.error()));
    return file;
}

// ---- dispatch ----

constexpr std::array kWithSourceFields = {Field{"source"}};

// Both reading passes report through this function, so YAML syntax errors and layout errors reach
// the caller as the same kind of ConfigError.
errors::ConfigError serialization(std::string text) {
    return errors::ConfigError{
        errors::ConfigError::Serialization{errors::SerializationError{std::move(text)}}};
}

// Takes its texts by value, so the error owns copies and stays valid after the rejected file is
// gone.
errors::ConfigError invalid_value(std::string field, std::string value) {
    return errors::ConfigError{errors::ConfigError::InvalidValue{std::move(field), std::move(value)}};
}

// Version "1" first, then the source.
std::optional<errors::ConfigError> check(const std::string& version, const std::string& source,
                                         std::string_view expected) {
    // Only the first mismatch is reported: version "2" with a wrong source gives an error about
    // the version alone. The comparison is textual, so "1.0" is refused too.
    if (version != "1")
        return invalid_value("version", version);
    if (source != expected)
        return invalid_value("source", source);
    return std::nullopt;
}

// Runs one layout reader over the text and turns its error text into a ConfigError. `T` is named
// in the call because it cannot be deduced from a lambda passed for a std::function parameter.
template <class T>
std::expected<T, errors::ConfigError> read_as(std::string_view text,
                                              Result<T> (*read)(Reader&, std::size_t)) {
    auto result = yaml::read_document<T>(text, [read](Reader& r, std::size_t root) { return read(r, root); });
    if (!result)
        return std::unexpected(serialization(std::move(result.error())));
    return std::move(*result);
}

// Reads the layout `T` of a data-binding file, checks it with `check`, and holds the result as `Tag`.
template <class Tag, class T, class Check>
std::expected<ConfigFile, errors::ConfigError>
read_checked(std::string_view text, Result<T> (*read)(Reader&, std::size_t), Check check) {
    auto file = read_as<T>(text, read);
    if (!file)
        return std::unexpected(std::move(file.error()));
    // Runs only on a file that was read in full, so a layout error is reported ahead of a wrong
    // version. The check takes the file over and hands it back on success.
    auto checked = check(std::move(*file));
    if (!checked)
        return std::unexpected(std::move(checked.error()));
    return ConfigFile{Tag{std::move(*checked)}};
}

// read_as accepts a pointer to a function of two arguments. This wrapper and the next one fix the
// third argument of read_sql to fit that shape.
Result<sql_common::ConfigFile> read_postgres_v1(Reader& r, std::size_t root) {
    return read_sql(r, root, false);
}
Result<sql_common::ConfigFile> read_mysql(Reader& r, std::size_t root) {
    return read_sql(r, root, true);
}

// `strict` matters for postgres alone: it decides between the older layout and the versioned one.
// The other sources take the same route either way.
std::expected<ConfigFile, errors::ConfigError> read_config(std::string_view text, bool strict) {
    // This pass goes through read_document too, so a text that does not load, or that holds more
    // than one document, is rejected here before a layout is chosen.
    auto with_source = yaml::read_document<std::optional<std::string>>(
        text, [](Reader& r, std::size_t root) -> Result<std::optional<std::string>> {
            std::optional<std::string> source;
            auto ok = r.record(root, Path{}, {"struct ConfigFileWithSource", kWithSourceFields, false},
                               [&](std::size_t, std::size_t value, const Path& child) -> Status {
                                   return optional_text(r, value, child, source);
                               });
            if (!ok)
                return std::unexpected(std::move(ok.error()));
            return source;
        });
    if (!with_source)
        return std::unexpected(serialization(std::move(with_source.error())));
    // An absent `source` and a null one both leave the optional empty and so mean postgres. Other
    // spellings are not adjusted: `Postgres` matches no branch below and ends as an unsupported
    // source.
    const std::string source = with_source->value_or("postgres");

    if (source == "postgres") {
        if (!strict) {
            auto file = read_as<postgres::v0::ConfigFile>(text, read_v0);
            if (!file)
                return std::unexpected(std::move(file.error()));
            return ConfigFile{PostgresV0{std::move(*file)}};
        }
        // The SQL validate also needs the expected source, so a lambda supplies it. The validate
        // functions of the other sources take just the file and are passed by address.
        return read_checked<PostgresV1>(text, read_postgres_v1, [](sql_common::ConfigFile file) {
            return sql_common::ConfigFile::validate(std::move(file), "postgres");
        });
    }
    if (source == "mysql") {
        return read_checked<Mysql>(text, read_mysql, [](sql_common::ConfigFile file) {
            return sql_common::ConfigFile::validate(std::move(file), "mysql");
        });
    }
    if (source == "mongodb") {
        return read_checked<Mongodb>(text, read_mongo, &mongodb::ConfigFile::validate);
    }
    if (source == "csv") {
        return read_checked<Csv>(text, read_csv, &csv::ConfigFile::validate);
    }
    if (source == "docuql") {
        return read_checked<Docuql>(text, read_docuql, &docuql::ConfigFile::validate);
    }
    // The name is put into the error as it was read, so the caller can show which source was not
    // recognised.
    return std::unexpected(errors::ConfigError{errors::ConfigError::UnsupportedSourceError{source}});
}

} // namespace

// Reads a postgres file in the older layout, where a `version` is not checked.
std::expected<ConfigFile, errors::ConfigError> ConfigFile::from_yaml(std::string_view text) {
    return read_config(text, false);
}

// Reads a postgres file in the versioned layout, so a version other than "1" is an error here,
// though from_yaml would not object to it.
std::expected<ConfigFile, errors::ConfigError> ConfigFile::from_yaml_strict(std::string_view text) {
    return read_config(text, true);
}

// Returns the same two words that read_ssl_mode accepts, so a printed mode can be read back. Every
// mode other than Require prints as `prefer`, which a third mode would have to change.
std::string_view sql_common::to_string(SslMode mode) {
    return mode == SslMode::Require ? "require" : "prefer";
}

// An explicit mode wins, even `prefer` next to a `ca_file`. Without one, a `ca_file` raises the
// result to Require, and with neither it is Prefer. `use_system_certs` has no influence.
sql_common::SslMode sql_common::SslConfig::effective_ssl_mode() const {
    if (ssl_mode)
        return *ssl_mode;
    return ca_file ? SslMode::Require : SslMode::Prefer;
}

// The reference points into `form`, so it is valid only while this object lives and its form is
// not replaced. Every alternative of the variant needs a `query` member of string type for the
// visitor to compile.
const std::string& sql_common::FactConfig::query() const {
    return std::visit([](const auto& f) -> const std::string& { return f.query; }, form);
}

// Takes the file by value and returns it unchanged when version and source fit; on a mismatch the
// file is lost and only the error comes back. The expected source is a parameter because postgres
// and mysql share this type.
std::expected<sql_common::ConfigFile, errors::ConfigError>
sql_common::ConfigFile::validate(ConfigFile file, std::string_view expected_source) {
    if (auto e = check(file.version, file.source, expected_source))
        return std::unexpected(std::move(*e));
    return file;
}

// This type belongs to a single source, so the expected name is fixed here. It must equal the name
// that read_config compares against, or a file sent to this reader would then fail its check.
std::expected<mongodb::ConfigFile, errors::ConfigError> mongodb::ConfigFile::validate(ConfigFile file) {
    if (auto e = check(file.version, file.source, "mongodb"))
        return std::unexpected(std::move(*e));
    return file;
}

std::expected<csv::ConfigFile, errors::ConfigError> csv::ConfigFile::validate(ConfigFile file) {
    if (auto e = check(file.version, file.source, "csv"))
        return std::unexpected(std::move(*e));
    return file;
}

// Looks at version and source only. Whether a fact's collection also appears under `collections`
// is not compared here.
std::expected<docuql::ConfigFile, errors::ConfigError> docuql::ConfigFile::validate(ConfigFile file) {
    if (auto e = check(file.version, file.source, "docuql"))
        return std::unexpected(std::move(*e));
    return file;
}

} // namespace data_bindings::config
