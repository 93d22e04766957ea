/*
 * Turns the event list of a YAML document into a QueryManifest by recursive descent. read_manifest
 * loads the events and starts a Reader, whose methods share one cursor, pos, and leave it just
 * past the node they have read; an alias is read through a separate cursor set to its target. The
 * members of an entry other than its name are buffered as Content and decoded by
 * decode_manifest_query once the mapping has ended. A failure travels up as a ReadFailure, is
 * placed at the innermost node that claims it, and becomes text in read_manifest. Names are
 * checked separately, by check_names.
 */
#include "policy_preview/manifest_parser.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "policy_preview/manifest_content.hpp"
#include "policy_preview/yaml_events.hpp"

namespace cli::policy_preview::manifest_parser {
namespace {

// Mappings and sequences nest at most this deep, the manifest mapping being
// the first level.
constexpr int kMaxDepth = 128;
// Aliases may be followed at most this many times per event of the document.
constexpr std::size_t kAliasJumpsPerEvent = 100;
// Nodes copied through aliases are bounded too, so that a few aliases of one
// large node cannot multiply memory: at most this many per event, with a floor
// for small documents.
constexpr std::size_t kAliasCopiesPerEvent = 10;
// The floor is what counts up to 1000 events: 50 events would give 500 copies and get 10000, while
// 2000 events get 20000.
constexpr std::size_t kAliasCopiesFloor = 10000;

// What went wrong and, once known, where. RecursionLimit and Parse must be built with a mark,
// because render dereferences it for them; a Message may lack one until at() fills it in.
struct ReadFailure {
    enum class Kind { Message, RecursionLimit, RepetitionLimit, EndOfStream, MoreThanOneDocument, Parse };
    Kind kind = Kind::Message;
    std::string message;
    std::optional<YamlMark> mark;
    std::string path;

    static ReadFailure text(std::string message) {
        return {Kind::Message, std::move(message), std::nullopt, {}};
    }
};

template <typename T> using Result = std::expected<T, ReadFailure>;

std::string mark_text(const YamlMark& mark) {
    return fmt::format("line {} column {}", mark.line + 1, mark.column + 1);
}

std::string render(const ReadFailure& failure) {
    switch (failure.kind) {
    case ReadFailure::Kind::Message: {
        std::string out;
        if (failure.mark && failure.path != ".")
            out = failure.path + ": ";
        out += failure.message;
        // The very start of the file is left unsaid.
        if (failure.mark && (failure.mark->line != 0 || failure.mark->column != 0))
            out += " at " + mark_text(*failure.mark);
        return out;
    }
    case ReadFailure::Kind::RecursionLimit:
        return "recursion limit exceeded at " + mark_text(*failure.mark);
    case ReadFailure::Kind::RepetitionLimit:
        return "repetition limit exceeded";
    case ReadFailure::Kind::EndOfStream:
        return "EOF while parsing a value";
    case ReadFailure::Kind::MoreThanOneDocument:
        return "deserializing from YAML containing more than one document is not supported";
    case ReadFailure::Kind::Parse:
        return failure.message + " at " + mark_text(*failure.mark);
    }
    return failure.message;
}

// A failure raised while reading a node is told at that node, unless a deeper
// node already claimed it.
ReadFailure at(ReadFailure failure, const YamlMark& mark, const std::string& path) {
    // Several callers on the way up may wrap the same failure, so the first mark must stay: a
    // wrong value at queries[1].name keeps that path although read_entry wraps it again with
    // queries[1]. The other kinds pass through unchanged, since render shows no path for them.
    if (failure.kind == ReadFailure::Kind::Message && !failure.mark) {
        failure.mark = mark;
        failure.path = path;
    }
    return failure;
}

// Without the root case the top key would print as "..queries". Deeper keys give, say,
// "queries[0].name".
std::string map_child(const std::string& parent, std::string_view key) {
    return parent == "." ? std::string(key) : fmt::format("{}.{}", parent, key);
}
std::string unknown_child(const std::string& parent) {
    return parent == "." ? "?" : parent + ".?";
}
std::string seq_child(const std::string& parent, std::size_t index) {
    return fmt::format("{}[{}]", parent, index);
}

bool is_core_tag(std::string_view tag) {
    return tag.starts_with("tag:yaml.org,2002:");
}

// An empty value as in "queries:" counts, but a quoted "" does not, because it is not plain, and
// neither does a tagged one.
bool is_empty_plain(const YamlEvent& e) {
    return e.kind == YamlEventKind::Scalar && e.plain && e.tag.empty() && e.value.empty();
}

bool is_null_plain(const YamlEvent& e) {
    return e.kind == YamlEventKind::Scalar && e.plain && e.tag.empty() &&
           (e.value.empty() || e.value == "~" || e.value == "null" || e.value == "Null" || e.value == "NULL");
}

// What an event is called in "invalid type" messages.
std::string describe_event(const YamlEvent& e) {
    switch (e.kind) {
    case YamlEventKind::SequenceStart:
        return "sequence";
    case YamlEventKind::MappingStart:
        return "map";
    default:
        break;
    }
    // When the text does not fit its core tag, as in !!int abc, this falls through to the last
    // line and the value is named as a string.
    if (!e.tag.empty() && is_core_tag(e.tag)) {
        if (auto typed = type_tagged_scalar(e.tag, e.value))
            return describe(*typed);
    }
    if (e.plain && e.tag.empty())
        return describe(type_plain_scalar(e.value));
    return describe(Content::string(e.value));
}

// A mapping key as a typed value. Tags other than the core ones are ignored
// here: a key is never an enumeration.
Content typed_key(const YamlEvent& e) {
    // A key that does not fit its core tag is kept as text instead of failing, so the field lookup
    // decides about it. A plain 0 gives the number 0, a quoted "0" gives text.
    if (is_core_tag(e.tag)) {
        if (auto typed = type_tagged_scalar(e.tag, e.value))
            return std::move(*typed);
        return Content::string(e.value);
    }
    if (e.plain && e.tag.empty())
        return type_plain_scalar(e.value);
    return Content::string(e.value);
}

// Holds a reference to the document, which must outlive the reader and stay unchanged, as pointers
// into its events are handed around. The jump and copy totals run over the whole read and are not
// reset. In the methods, remaining is the number of container levels still allowed: a start event
// fails at 0 and passes one less to its children, and following an alias costs no level.
class Reader {
public:
    explicit Reader(const YamlDocument& document)
        : document_(document), jump_limit_(document.events.size() * kAliasJumpsPerEvent),
          copy_limit_(std::max(document.events.size() * kAliasCopiesPerEvent, kAliasCopiesFloor)) {}

    Result<QueryManifest> manifest(std::size_t& pos, const std::string& path, int remaining) {
        auto event = peek(pos);
        if (!event)
            return std::unexpected(std::move(event.error()));
        const YamlEvent& e = **event;
        if (e.kind == YamlEventKind::Alias) {
            // Moves past the alias itself first. The target is then read with its own cursor, so
            // the caller carries on after the alias and not after the anchored node. The other
            // readers do the same.
            ++pos;
            auto target = jump(e);
            if (!target)
                return std::unexpected(std::move(target.error()));
            return manifest(*target, path, remaining);
        }
        if (e.kind == YamlEventKind::MappingStart) {
            // With a limit of 128, the root mapping is level 1, the queries list 2 and an entry 3,
            // which leaves 125 levels for the values inside an entry.
            if (remaining == 0)
                return std::unexpected(recursion(e));
            ++pos;
            auto result = manifest_members(pos, path, remaining - 1);
            if (!result)
                return std::unexpected(at(std::move(result.error()), e.mark, path));
            return result;
        }
        ++pos;
        if (is_empty_plain(e))
            return std::unexpected(at(ReadFailure::text("missing field `queries`"), e.mark, path));
        return std::unexpected(
            at(ReadFailure::text(invalid_type(describe_event(e), "struct QueryManifest")), e.mark, path));
    }

private:
    // A key as read by read_key. For an alias, mark and event are those of the anchored scalar.
    // entry_members needs event to type the key from its tag and quoting, which text alone has
    // lost.
    struct Key {
        std::string text;
        YamlMark mark;
        // Whether the key was written as a scalar in place (not through an
        // alias); only then does it name the value's location.
        bool direct = false;
        const YamlEvent* event = nullptr;
    };

    // Running off the end of the events is an error, not an end marker. If the loader stopped at a
    // syntax error, that error is told here, so a wrong value standing before it is reported
    // first.
    Result<const YamlEvent*> peek(std::size_t pos) const {
        if (pos < document_.events.size())
            return &document_.events[pos];
        if (document_.error)
            return std::unexpected(
                ReadFailure{ReadFailure::Kind::Parse, document_.error->message, document_.error->mark, {}});
        return std::unexpected(ReadFailure{ReadFailure::Kind::EndOfStream, {}, std::nullopt, {}});
    }

    Result<std::size_t> jump(const YamlEvent& alias) {
        // Exactly jump_limit_ jumps pass. With 50 events that is 5000 for the whole read, which
        // stops aliases that fan out again and again even when the nesting stays shallow.
        if (++jumps_ > jump_limit_)
            return std::unexpected(ReadFailure{ReadFailure::Kind::RepetitionLimit, {}, std::nullopt, {}});
        return alias.alias_target;
    }

    static ReadFailure recursion(const YamlEvent& e) {
        return ReadFailure{ReadFailure::Kind::RecursionLimit, {}, e.mark, {}};
    }

    Result<QueryManifest> manifest_members(std::size_t& pos, const std::string& path, int remaining) {
        QueryManifest manifest;
        bool seen = false;
        while (true) {
            auto event = peek(pos);
            if (!event)
                return std::unexpected(std::move(event.error()));
            if ((*event)->kind == YamlEventKind::MappingEnd) {
                ++pos;
                break;
            }
            auto key = read_key(pos, path);
            if (!key)
                return std::unexpected(std::move(key.error()));
            if (key->text != "queries")
                return std::unexpected(
                    at(ReadFailure::text(fmt::format("unknown field `{}`, expected `queries`", key->text)),
                       key->mark, path));
            // Returned without a mark, like the missing field below, so that manifest places it at
            // the start of the mapping.
            if (seen)
                return std::unexpected(ReadFailure::text("duplicate field `queries`"));
            seen = true;
            auto queries =
                read_queries(pos, key->direct ? map_child(path, "queries") : unknown_child(path), remaining);
            if (!queries)
                return std::unexpected(std::move(queries.error()));
            manifest.queries = std::move(*queries);
        }
        if (!seen)
            return std::unexpected(ReadFailure::text("missing field `queries`"));
        return manifest;
    }

    // A mapping key, taken as the text it is written as.
    Result<Key> read_key(std::size_t& pos, const std::string& path, bool direct = true) {
        auto event = peek(pos);
        if (!event)
            return std::unexpected(std::move(event.error()));
        const YamlEvent& e = **event;
        if (e.kind == YamlEventKind::Alias) {
            ++pos;
            auto target = jump(e);
            if (!target)
                return std::unexpected(std::move(target.error()));
            return read_key(*target, path, false);
        }
        if (e.kind == YamlEventKind::Scalar) {
            ++pos;
            return Key{e.value, e.mark, direct, &e};
        }
        // A list or mapping cannot be a key at this level; inside buffered values read_content
        // does accept one.
        return std::unexpected(
            at(ReadFailure::text(invalid_type(describe_event(e), "field identifier")), e.mark, path));
    }

    Result<std::vector<QueryEntry>> read_queries(std::size_t& pos, const std::string& path, int remaining) {
        auto event = peek(pos);
        if (!event)
            return std::unexpected(std::move(event.error()));
        const YamlEvent& e = **event;
        if (e.kind == YamlEventKind::Alias) {
            ++pos;
            auto target = jump(e);
            if (!target)
                return std::unexpected(std::move(target.error()));
            return read_queries(*target, path, remaining);
        }
        if (e.kind == YamlEventKind::SequenceStart) {
            if (remaining == 0)
                return std::unexpected(recursion(e));
            ++pos;
            std::vector<QueryEntry> entries;
            for (std::size_t index = 0;; ++index) {
                auto next = peek(pos);
                if (!next)
                    return std::unexpected(at(std::move(next.error()), e.mark, path));
                if ((*next)->kind == YamlEventKind::SequenceEnd) {
                    ++pos;
                    break;
                }
                auto entry = read_entry(pos, seq_child(path, index), remaining - 1);
                if (!entry)
                    return std::unexpected(std::move(entry.error()));
                entries.push_back(std::move(*entry));
            }
            return entries;
        }
        // Stepping over the scalar matters for the empty case, which succeeds: the next peek in
        // manifest_members must see what follows it.
        ++pos;
        // "queries:" with nothing after it is an empty list; an explicit null is not.
        if (is_empty_plain(e))
            return std::vector<QueryEntry>{};
        return std::unexpected(
            at(ReadFailure::text(invalid_type(describe_event(e), "a sequence")), e.mark, path));
    }

    Result<QueryEntry> read_entry(std::size_t& pos, const std::string& path, int remaining) {
        auto event = peek(pos);
        if (!event)
            return std::unexpected(std::move(event.error()));
        const YamlEvent& e = **event;
        if (e.kind == YamlEventKind::Alias) {
            ++pos;
            auto target = jump(e);
            if (!target)
                return std::unexpected(std::move(target.error()));
            return read_entry(*target, path, remaining);
        }
        if (e.kind == YamlEventKind::MappingStart) {
            if (remaining == 0)
                return std::unexpected(recursion(e));
            ++pos;
            auto entry = entry_members(pos, path, remaining - 1);
            if (!entry)
                return std::unexpected(at(std::move(entry.error()), e.mark, path));
            return entry;
        }
        ++pos;
        if (is_empty_plain(e)) {
            // An empty entry: a body without members, which names no kind.
            auto query = decode_manifest_query({});
            if (!query)
                return std::unexpected(at(ReadFailure::text(std::move(query.error())), e.mark, path));
            return QueryEntry{std::nullopt, std::move(*query)};
        }
        return std::unexpected(
            at(ReadFailure::text(invalid_type(describe_event(e), "struct QueryEntry")), e.mark, path));
    }

    // The name is read at once, but the body waits for the end event, because query_type may stand
    // after the fields whose meaning depends on it. Errors of the body have no mark and get the
    // start of the entry from read_entry.
    Result<QueryEntry> entry_members(std::size_t& pos, const std::string& path, int remaining) {
        QueryEntry entry;
        bool seen_name = false;
        std::vector<std::pair<Content, Content>> body;
        while (true) {
            auto event = peek(pos);
            if (!event)
                return std::unexpected(std::move(event.error()));
            if ((*event)->kind == YamlEventKind::MappingEnd) {
                ++pos;
                break;
            }
            auto key = read_key(pos, path);
            if (!key)
                return std::unexpected(std::move(key.error()));
            const std::string value_path = key->direct ? map_child(path, key->text) : unknown_child(path);
            if (key->text == "name") {
                if (seen_name)
                    return std::unexpected(ReadFailure::text("duplicate field `name`"));
                seen_name = true;
                auto name = read_name(pos, value_path);
                if (!name)
                    return std::unexpected(std::move(name.error()));
                entry.name = std::move(*name);
                continue;
            }
            // remaining is passed on as it is, because read_entry already took off the level of
            // this mapping.
            auto value = read_content(pos, value_path, remaining);
            if (!value)
                return std::unexpected(std::move(value.error()));
            // Body keys are typed like values: a plain 0 names a field by position.
            body.emplace_back(typed_key(*key->event), std::move(*value));
        }
        auto query = decode_manifest_query(body);
        if (!query)
            return std::unexpected(ReadFailure::text(std::move(query.error())));
        entry.query = std::move(*query);
        return entry;
    }

    // A null and an absent key both end as no name. Neither fails here; check_names reports such
    // an entry as MissingName. A quoted "null" is a name like any other.
    Result<std::optional<std::string>> read_name(std::size_t& pos, const std::string& path) {
        auto event = peek(pos);
        if (!event)
            return std::unexpected(std::move(event.error()));
        const YamlEvent& e = **event;
        if (e.kind == YamlEventKind::Alias) {
            ++pos;
            auto target = jump(e);
            if (!target)
                return std::unexpected(std::move(target.error()));
            return read_name(*target, path);
        }
        if (e.kind == YamlEventKind::Scalar) {
            ++pos;
            if (is_null_plain(e))
                return std::optional<std::string>();
            // Any other scalar is the name as written: 42 is the text "42".
            return std::optional<std::string>(e.value);
        }
        return std::unexpected(
            at(ReadFailure::text(invalid_type(describe_event(e), "a string")), e.mark, path));
    }

    // Any value, typed and copied into buffered content.
    Result<Content> read_content(std::size_t& pos, const std::string& path, int remaining) {
        auto event = peek(pos);
        if (!event)
            return std::unexpected(std::move(event.error()));
        const YamlEvent& e = **event;
        if (e.kind == YamlEventKind::Alias) {
            ++pos;
            auto target = jump(e);
            if (!target)
                return std::unexpected(std::move(target.error()));
            // A counter and not a flag, since an aliased node may hold further aliases and leaving
            // the inner one must not end the outer. The result is kept in a local so that the
            // decrement also runs when the read fails.
            ++inside_alias_;
            auto content = read_content(*target, path, remaining);
            --inside_alias_;
            return content;
        }
        // Each scalar, list and mapping reached here through an alias costs one copy, so an alias
        // to a list of 100 scalars costs 101. Nodes written in place cost nothing, since the text
        // itself bounds them.
        if (inside_alias_ > 0 && ++copied_through_aliases_ > copy_limit_)
            return std::unexpected(ReadFailure{ReadFailure::Kind::RepetitionLimit, {}, std::nullopt, {}});
        // Tested before the kind, so a custom tag is refused on lists and mappings as well as on
        // scalars. A core tag on a container passes and is not compared with its kind.
        if (!e.tag.empty() && !is_core_tag(e.tag))
            return std::unexpected(
                at(ReadFailure::text("untagged and internally tagged enums do not support enum input"),
                   e.mark, path));

        switch (e.kind) {
        case YamlEventKind::Scalar: {
            ++pos;
            // A tag wins over quoting: !!int "5" becomes a number, while "5" without a tag stays
            // text.
            if (!e.tag.empty()) {
                auto typed = type_tagged_scalar(e.tag, e.value);
                if (!typed)
                    return std::unexpected(at(ReadFailure::text(std::move(typed.error())), e.mark, path));
                return std::move(*typed);
            }
            if (!e.plain)
                return Content::string(e.value);
            return type_plain_scalar(e.value);
        }
        case YamlEventKind::SequenceStart: {
            // An alias that points to a container around itself ends here at the latest, because
            // each turn enters that container again with one level less.
            if (remaining == 0)
                return std::unexpected(recursion(e));
            ++pos;
            Content seq;
            seq.kind = Content::Kind::Seq;
            for (std::size_t index = 0;; ++index) {
                auto next = peek(pos);
                if (!next)
                    return std::unexpected(at(std::move(next.error()), e.mark, path));
                if ((*next)->kind == YamlEventKind::SequenceEnd) {
                    ++pos;
                    break;
                }
                auto element = read_content(pos, seq_child(path, index), remaining - 1);
                if (!element)
                    return std::unexpected(std::move(element.error()));
                seq.seq.push_back(std::move(*element));
            }
            return seq;
        }
        case YamlEventKind::MappingStart: {
            if (remaining == 0)
                return std::unexpected(recursion(e));
            ++pos;
            Content map;
            map.kind = Content::Kind::Map;
            while (true) {
                auto next = peek(pos);
                if (!next)
                    return std::unexpected(at(std::move(next.error()), e.mark, path));
                if ((*next)->kind == YamlEventKind::MappingEnd) {
                    ++pos;
                    break;
                }
                // The raw key text is needed for the path of the value, so the event is looked at
                // before read_content moves pos past it. For a key that is an alias, list or
                // mapping the path ends in "?".
                const YamlEvent& key_event = **next;
                const std::string value_path = key_event.kind == YamlEventKind::Scalar
                                                   ? map_child(path, key_event.value)
                                                   : unknown_child(path);
                auto key = read_content(pos, path, remaining - 1);
                if (!key)
                    return std::unexpected(std::move(key.error()));
                auto value = read_content(pos, value_path, remaining - 1);
                if (!value)
                    return std::unexpected(std::move(value.error()));
                // Pairs are appended in the order of writing and repeated keys are kept, so that
                // the decoders can refuse a repeated field or let the last one win.
                map.map.emplace_back(std::move(*key), std::move(*value));
            }
            return map;
        }
        default:
            // An end event where a value must start: the event list is broken.
            return std::unexpected(ReadFailure{ReadFailure::Kind::EndOfStream, {}, std::nullopt, {}});
        }
    }

    const YamlDocument& document_;
    std::size_t jump_limit_;
    std::size_t copy_limit_;
    std::size_t jumps_ = 0;
    int inside_alias_ = 0;
    std::size_t copied_through_aliases_ = 0;
};

} // namespace

// The order of the checks decides which problem is told: first what the Reader found, then
// document.error, then trailing_error, and last more_documents. The result owns its strings, as
// the stream with its events is gone on return.
std::expected<QueryManifest, ManifestReadError> read_manifest(std::string_view yaml) {
    YamlStream stream = load_yaml_events(yaml);
    if (!stream.first)
        return std::unexpected(ManifestReadError{"EOF while parsing a value"});

    const YamlDocument& document = *stream.first;
    Reader reader(document);
    std::size_t pos = 0;
    auto manifest = reader.manifest(pos, ".", kMaxDepth);
    if (!manifest)
        return std::unexpected(ManifestReadError{render(manifest.error())});
    // The manifest may be complete although the loader failed later on, because peek tells
    // document.error only when the events run out. Without this test such a text would be
    // accepted.
    if (document.error)
        return std::unexpected(ManifestReadError{render(
            ReadFailure{ReadFailure::Kind::Parse, document.error->message, document.error->mark, {}})});
    if (stream.trailing_error)
        return std::unexpected(ManifestReadError{render(ReadFailure{
            ReadFailure::Kind::Parse, stream.trailing_error->message, stream.trailing_error->mark, {}})});
    if (stream.more_documents)
        return std::unexpected(
            ManifestReadError{render(ReadFailure{ReadFailure::Kind::MoreThanOneDocument, {}, {}, {}})});
    return std::move(*manifest);
}

// With the first two alternatives ruled out by get_if, std::get meets InvalidQuery and does not
// throw. InvalidQuery{1, "a", "m"} gives "Query #2 ('a'): m"; without a name the bracketed part is
// left out.
std::string message(const ManifestError& error) {
    if (const auto* missing = std::get_if<MissingName>(&error))
        return fmt::format("Query #{} is missing a required 'name' field", missing->index + 1);
    if (const auto* duplicate = std::get_if<DuplicateName>(&error))
        return fmt::format("Duplicate query name '{}' - found in query #{} and query #{}", duplicate->name,
                           duplicate->first_index + 1, duplicate->duplicate_index + 1);
    const auto& invalid = std::get<InvalidQuery>(error);
    const std::string name_part = invalid.name ? fmt::format(" ('{}')", *invalid.name) : std::string();
    return fmt::format("Query #{}{}: {}", invalid.index + 1, name_part, invalid.message);
}

// Stops at the first problem in list order. For the names a, b, a the result is DuplicateName{a,
// 0, 2}, printed as query #1 and query #3.
std::optional<ManifestError> check_names(const QueryManifest& manifest) {
    // The views point into the names held by manifest, which stay in place during the call.
    // DuplicateName copies the name, because it may outlive them.
    std::unordered_map<std::string_view, std::size_t> first_seen;
    for (std::size_t index = 0; index < manifest.queries.size(); ++index) {
        const auto& name = manifest.queries[index].name;
        if (!name)
            return ManifestError(MissingName{index});
        // emplace leaves an existing entry alone, so it->second is still the index of the first
        // use.
        auto [it, inserted] = first_seen.emplace(*name, index);
        if (!inserted)
            return ManifestError(DuplicateName{*name, it->second, index});
    }
    return std::nullopt;
}

} // namespace cli::policy_preview::manifest_parser
