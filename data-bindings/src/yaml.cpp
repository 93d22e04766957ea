/*
 * Loads one YAML document through libyaml into a flat list of events, then reads typed values out
 * of that list by index. load() drives the parser, links collection starts to their ends and
 * aliases to their targets, and keeps a parse error beside the events that came before it. Reader
 * walks those events: a caller passes a node index and a Path, resolve() follows aliases, skip()
 * steps over whole subtrees, and callbacks get the indexes of children to read in turn. Nesting
 * depth and alias expansion are counted across a Reader's calls. Reader errors that lack a path
 * and position get them in place() on the way out.
 */
#include "data_bindings/yaml.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include <fmt/core.h>
#include <yaml.h>

namespace data_bindings::yaml {

namespace {

// libyaml expands the !!null shorthand to this long form before the event reaches load(), so tags
// are compared in full. A local tag such as !name keeps its leading exclamation mark, which is how
// the readers tell the two apart.
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
// Nodes reached through aliases, beyond the document's own: enough for any configuration that shares
// parts, far below what would exhaust memory.
constexpr std::size_t kAliasBudget = 1'000'000;
// Nesting beyond what any read could accept (the readers stop at 128 levels) ends the loading: the
// parser's work per token grows with the depth of open flow collections.
constexpr std::size_t kLoadDepthLimit = 1024;

std::string mark_suffix(Mark m) {
    if (m.line == 0 && m.column == 0)
        return {};
    return fmt::format(" at line {} column {}", m.line + 1, m.column + 1);
}

Mark mark_of(const yaml_mark_t& m) {
    return {static_cast<std::uint32_t>(m.line), static_cast<std::uint32_t>(m.column)};
}

// Builds the message from the fields libyaml fills in on failure: the problem, where it is, then
// the context it arose in, if there is one. The byte offset stands in when the problem has no
// mark.
Error parser_error(const yaml_parser_t& p) {
    std::string text = p.problem ? p.problem : "unknown YAML error";
    const Mark problem = mark_of(p.problem_mark);
    if (problem.line != 0 || problem.column != 0)
        text += mark_suffix(problem);
    else if (p.problem_offset != 0)
        text += fmt::format(" at position {}", p.problem_offset);
    if (p.context) {
        text += fmt::format(", {}", p.context);
        const Mark context = mark_of(p.context_mark);
        // The context position is added only when it is known and differs from the problem's, so
        // the same place is not printed twice.
        if ((context.line != 0 || context.column != 0) &&
            (context.line != problem.line || context.column != problem.column))
            text += mark_suffix(context);
    }
    return Error::final_text(std::move(text));
}

// Owns the libyaml parser state, which the destructor frees; a copy would free the same buffers
// twice, hence the deleted copy operations.
class Parser {
public:
    explicit Parser(std::string_view text) {
        yaml_parser_initialize(&parser_);
        // libyaml keeps a pointer to this input and does not copy it, so the text must outlive the
        // Parser.
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
    }
    ~Parser() { yaml_parser_delete(&parser_); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // False on a parse error.
    bool next(yaml_event_t& event) { return yaml_parser_parse(&parser_, &event) != 0; }
    // Meaningful after next() has returned false, when the parser's problem fields are set.
    Error error() const { return parser_error(parser_); }

private:
    yaml_parser_t parser_{};
};

// Frees the event on every way out of the loop body in load(), including continue and the early
// returns. The anchor and tag pointers there point into the event's memory, so they must be copied
// before the guard goes.
struct EventGuard {
    yaml_event_t& e;
    ~EventGuard() { yaml_event_delete(&e); }
};

bool is_null_word(std::string_view v) {
    // Empty text counts as null, which is how a key with nothing after its colon reads. Case
    // matters: "nULL" is ordinary text.
    return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

std::optional<bool> bool_word(std::string_view v) {
    if (v == "true" || v == "True" || v == "TRUE")
        return true;
    if (v == "false" || v == "False" || v == "FALSE")
        return false;
    return std::nullopt;
}

// A decimal with a leading zero followed by more digits is text.
bool digits_but_not_number(std::string_view s) {
    // One sign is ignored, so "-01" and "007" both return true, while "0", "0.5" and "0x10" return
    // false.
    if (!s.empty() && (s.front() == '-' || s.front() == '+'))
        s.remove_prefix(1);
    if (s.size() <= 1 || s.front() != '0')
        return false;
    for (char c : s.substr(1))
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Digits of one radix, no sign; fails on overflow past 128 bits.
std::optional<unsigned __int128> parse_digits(std::string_view s, unsigned radix) {
    if (s.empty())
        return std::nullopt;
    unsigned __int128 n = 0;
    const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'z')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'Z')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        if (d >= radix)
            return std::nullopt;
        // Tested before multiplying, because unsigned arithmetic would wrap without a sign. n *
        // radix + d fits exactly when n is at most (max - d) / radix, rounded down.
        if (n > (max - d) / radix)
            return std::nullopt;
        n = n * radix + d;
    }
    return n;
}

// Sign and size are kept apart so that the full unsigned 128-bit range can be held along with a
// minus sign; resolve_int() decides later what fits a 64-bit type.
struct Integer {
    bool negative = false;
    unsigned __int128 magnitude = 0;
};

// Accepts an optional sign, then either a 0x, 0o or 0b prefix with digits of that radix, or plain
// decimal digits. "-0x1F" gives negative with magnitude 31.
std::optional<Integer> parse_integer(std::string_view s) {
    Integer out;
    std::string_view rest = s;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        out.negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    for (auto [prefix, radix] : {std::pair<std::string_view, unsigned>{"0x", 16}, {"0o", 8}, {"0b", 2}}) {
        if (rest.starts_with(prefix)) {
            auto n = parse_digits(rest.substr(2), radix);
            // A prefix with bad or no digits ends the attempt here; "0x" alone is not an integer
            // and is not retried as decimal.
            if (!n)
                return std::nullopt;
            out.magnitude = *n;
            return out;
        }
    }
    // Passing s with its sign is fine, since the helper drops the sign itself. Without this test
    // "007" would read as 7.
    if (digits_but_not_number(s))
        return std::nullopt;
    for (char c : rest)
        if (c < '0' || c > '9')
            return std::nullopt;
    // A lone sign gets this far with nothing left in rest, and parse_digits() turns it down
    // because it is empty.
    auto n = parse_digits(rest, 10);
    if (!n)
        return std::nullopt;
    out.magnitude = *n;
    return out;
}

// [+-]? (digits [. digits?]? | . digits) ([eE] [+-]? digits)?, or the YAML infinity and NaN forms.
std::optional<double> parse_float(std::string_view s) {
    std::string_view u = s;
    // The plus sign is dropped here and a second sign refused, so "+-1" is not a number. A minus
    // stays in u for strtod to see.
    if (u.starts_with('+')) {
        u.remove_prefix(1);
        if (u.starts_with('+') || u.starts_with('-'))
            return std::nullopt;
    }
    if (u == ".inf" || u == ".Inf" || u == ".INF")
        return HUGE_VAL;
    // These forms are compared with s, not u, so the sign has to be exactly as written: "+.inf"
    // was accepted above, but "+.nan" is not a number.
    if (s == "-.inf" || s == "-.Inf" || s == "-.INF")
        return -HUGE_VAL;
    if (s == ".nan" || s == ".NaN" || s == ".NAN")
        return std::nan("");
    std::size_t i = 0;
    if (i < u.size() && u[i] == '-')
        ++i;
    // Counts digits on both sides of the point, so "1." and ".5" pass while "." and "-." fail the
    // zero test below.
    std::size_t digits = 0;
    while (i < u.size() && u[i] >= '0' && u[i] <= '9')
        ++i, ++digits;
    if (i < u.size() && u[i] == '.') {
        ++i;
        while (i < u.size() && u[i] >= '0' && u[i] <= '9')
            ++i, ++digits;
    }
    if (digits == 0)
        return std::nullopt;
    if (i < u.size() && (u[i] == 'e' || u[i] == 'E')) {
        ++i;
        if (i < u.size() && (u[i] == '+' || u[i] == '-'))
            ++i;
        std::size_t exp = 0;
        while (i < u.size() && u[i] >= '0' && u[i] <= '9')
            ++i, ++exp;
        // An exponent mark needs at least one digit after it; "1e" and "1e+" remain text.
        if (exp == 0)
            return std::nullopt;
    }
    if (i != u.size())
        return std::nullopt;
    // strtod needs a terminating null, which a string_view does not promise. The checks above have
    // already shown that the whole text is a number, so no end pointer is needed.
    const std::string copy(u);
    errno = 0;
    const double d = std::strtod(copy.c_str(), nullptr);
    // A number too large for a double, such as "1e999", comes back from strtod as infinity and is
    // refused, so infinity arises only from its own YAML spellings.
    if (!std::isfinite(d))
        return std::nullopt;
    return d;
}

// An unquoted, untagged scalar as the reader resolves it.
struct Resolved {
    // The kind says which of the fields below holds the value. Wide is an integer outside both
    // 64-bit ranges; it has no field of its own, so users go back to the scalar's text.
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Wide, Float, String };
    Kind kind = Kind::String;
    bool boolean = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

// Non-negative numbers become Unsigned and negative ones Signed, as far as 64 bits reach.
// 18446744073709551615 is Unsigned, and one more is Wide.
Resolved resolve_int(const Integer& n) {
    Resolved r;
    if (!n.negative && n.magnitude <= UINT64_MAX) {
        r.kind = Resolved::Kind::Unsigned;
        r.u = static_cast<std::uint64_t>(n.magnitude);
    } else if (n.negative && n.magnitude <= static_cast<unsigned __int128>(INT64_MAX) + 1) {
        r.kind = Resolved::Kind::Signed;
        // Negated in 128 bits, because that lowest value has no positive counterpart in 64 bits.
        r.i = static_cast<std::int64_t>(-static_cast<__int128>(n.magnitude));
    } else if (n.negative && n.magnitude == 0) {
        r.kind = Resolved::Kind::Unsigned;
    } else {
        r.kind = Resolved::Kind::Wide;
    }
    return r;
}

// The order of the attempts decides the type: null, boolean, integer, float, and text when nothing
// fits. Integers must come before floats, since parse_float() would also accept "5".
Resolved resolve_plain(std::string_view v) {
    Resolved r;
    if (is_null_word(v)) {
        r.kind = Resolved::Kind::Null;
        return r;
    }
    if (auto b = bool_word(v)) {
        r.kind = Resolved::Kind::Bool;
        r.boolean = *b;
        return r;
    }
    if (auto n = parse_integer(v)) {
        // A negative number below the signed 128-bit range is not treated as an integer and goes
        // on to the float attempt. Integers too long for parse_digits() take the same route.
        if (!(n->negative && n->magnitude > static_cast<unsigned __int128>(1) << 127))
            return resolve_int(*n);
    }
    // parse_float() has no rule about leading zeros and would turn "007" into 7.0, so such text is
    // held back here.
    if (!digits_but_not_number(v))
        if (auto f = parse_float(v)) {
            r.kind = Resolved::Kind::Float;
            r.f = *f;
            return r;
        }
    return r;
}

std::string float_text(double d) {
    if (std::isnan(d))
        return "NaN";
    if (std::isinf(d))
        return d > 0 ? "inf" : "-inf";
    // A whole number may be formatted with no point or exponent; adding ".0" keeps it recognisable
    // as a float, so 3 prints as "3.0".
    std::string s = fmt::format("{}", d);
    if (s.find_first_of(".eEn") == std::string::npos)
        s += ".0";
    return s;
}

std::string debug_string(std::string_view s) {
    // Borrows the quoting of YamlValue and cuts off seven characters, the length of "string ".
    // This depends on the wording of YamlValue::unexpected(); callers here that want the word add
    // it themselves.
    return docuql::YamlValue::string(std::string(s)).unexpected().substr(7);
}

} // namespace

Stream load(std::string_view text) {
    Stream stream;
    Parser parser(text);
    yaml_event_t event;

    // Stream start.
    if (!parser.next(event)) {
        Document d;
        d.error = parser.error();
        stream.document = std::move(d);
        return stream;
    }
    yaml_event_delete(&event);

    if (!parser.next(event)) {
        Document d;
        d.error = parser.error();
        stream.document = std::move(d);
        return stream;
    }
    // A stream without any document leaves stream.document empty, which precheck() later turns
    // into an error.
    if (event.type == YAML_STREAM_END_EVENT) {
        yaml_event_delete(&event);
        return stream;
    }
    yaml_event_delete(&event); // document start

    Document doc;
    // Maps an anchor name to the index of its event. A name defined again overwrites the entry, so
    // an alias refers to the latest definition before it.
    std::unordered_map<std::string, std::size_t> anchors;
    // Gives each distinct tag one slot in doc.tags, so events carry a small index in place of a
    // string.
    std::unordered_map<std::string, std::uint32_t> tag_ids;
    // Indexes of the collections that have started but not yet ended, innermost last.
    std::vector<std::size_t> open;
    bool done = false;
    while (!done) {
        if (!parser.next(event)) {
            // The events loaded so far are kept with the error. A Reader returns it through
            // exists() when a read runs past them or meets a collection without an end.
            doc.error = parser.error();
            stream.document = std::move(doc);
            return stream;
        }
        EventGuard guard{event};
        Event e;
        e.mark = mark_of(event.start_mark);
        const char* anchor = nullptr;
        const char* tag = nullptr;
        switch (event.type) {
        case YAML_SCALAR_EVENT:
            e.kind = Event::Kind::Scalar;
            e.plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
            e.value.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
            anchor = reinterpret_cast<const char*>(event.data.scalar.anchor);
            tag = reinterpret_cast<const char*>(event.data.scalar.tag);
            break;
        case YAML_ALIAS_EVENT: {
            e.kind = Event::Kind::Alias;
            const std::string name(reinterpret_cast<const char*>(event.data.alias.anchor));
            auto it = anchors.find(name);
            if (it == anchors.end()) {
                doc.error = Error::final_text("unknown anchor" + mark_suffix(e.mark));
                stream.document = std::move(doc);
                return stream;
            }
            // For an alias, link is the index of its target; for a collection start it is the
            // index of the matching end.
            e.link = it->second;
            break;
        }
        case YAML_SEQUENCE_START_EVENT:
            e.kind = Event::Kind::SequenceStart;
            anchor = reinterpret_cast<const char*>(event.data.sequence_start.anchor);
            tag = reinterpret_cast<const char*>(event.data.sequence_start.tag);
            break;
        case YAML_MAPPING_START_EVENT:
            e.kind = Event::Kind::MappingStart;
            anchor = reinterpret_cast<const char*>(event.data.mapping_start.anchor);
            tag = reinterpret_cast<const char*>(event.data.mapping_start.tag);
            break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
            e.kind =
                event.type == YAML_SEQUENCE_END_EVENT ? Event::Kind::SequenceEnd : Event::Kind::MappingEnd;
            if (!open.empty()) {
                // The end event is about to be appended at this index. It can never be 0, because
                // a start precedes it, so a link of 0 on a collection means it was not finished.
                doc.events[open.back()].link = doc.events.size();
                open.pop_back();
            }
            break;
        case YAML_DOCUMENT_END_EVENT:
            done = true;
            // Leaves the switch and goes straight to the loop test, so the document end is not
            // stored as an event.
            continue;
        default:
            continue;
        }
        if (tag != nullptr) {
            auto [it, inserted] = tag_ids.try_emplace(tag, static_cast<std::uint32_t>(doc.tags.size()));
            if (inserted)
                doc.tags.emplace_back(tag);
            e.tag = it->second;
        }
        // Recorded before the event is appended, when the size is still its future index. A
        // collection is thus known by name while its contents load, and an alias inside it can
        // refer to it.
        if (anchor != nullptr)
            anchors[anchor] = doc.events.size();
        if (e.kind == Event::Kind::SequenceStart || e.kind == Event::Kind::MappingStart) {
            // Tested before the push, so 1024 open collections are allowed and the next start
            // fails.
            if (open.size() >= kLoadDepthLimit) {
                doc.error = Error::final_text("recursion limit exceeded" + mark_suffix(e.mark));
                stream.document = std::move(doc);
                return stream;
            }
            open.push_back(doc.events.size());
        }
        doc.events.push_back(std::move(e));
    }
    stream.document = std::move(doc);

    // Anything after the first document, even text that does not parse, is a second document.
    if (!parser.next(event)) {
        stream.more_documents = true;
        return stream;
    }
    stream.more_documents = event.type != YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    return stream;
}

// Builds the text from the root down by recursion through parent. Key items, index 2, key name
// gives "items[2].name"; a key directly under the root has no leading dot, while an index there
// gives ".[2]".
std::string Path::to_string() const {
    switch (kind) {
    case Kind::Root:
        return ".";
    case Kind::Index:
        return fmt::format("{}[{}]", parent->to_string(), index);
    case Kind::Key:
        if (parent->kind == Kind::Root)
            return std::string(key);
        return fmt::format("{}.{}", parent->to_string(), key);
    }
    return ".";
}

// The wording follows the number of names: one prints as "expected `a`", two as "`a` or `b`", more
// as "one of `a`, `b`, `c`".
std::string unknown_field(std::string_view key, std::span<const std::string_view> names) {
    std::string text = fmt::format("unknown field `{}`, ", key);
    if (names.empty())
        return text + "there are no fields";
    text += "expected ";
    if (names.size() == 1)
        return text + fmt::format("`{}`", names[0]);
    if (names.size() == 2)
        return text + fmt::format("`{}` or `{}`", names[0], names[1]);
    text += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i)
        text += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
    return text;
}

// Keeps a pointer to the document, which must outlive the Reader. The budget grows with the number
// of events, so a large document may expand proportionally more than a small one.
Reader::Reader(const Document& document)
    : doc_(&document), expansion_budget_(kAliasBudget + document.events.size()) {}

// Several readers call this with events.size() on purpose: that index is never valid, so the call
// yields the stored parse error, or the end-of-file message when there is none.
Status Reader::exists(std::size_t node) const {
    if (node < doc_->events.size())
        return {};
    if (doc_->error)
        return std::unexpected(*doc_->error);
    return std::unexpected(Error::final_text("EOF while parsing a value"));
}

// Returns the index just after the node and all it contains: a sequence starting at 2 whose end is
// at 5 gives 6. An alias is a single event, so pass the original index here, not the one from
// resolve(), or the walk would jump to wherever the target lies.
std::size_t Reader::skip(std::size_t node) const {
    const Event& e = doc_->events[node];
    if (e.kind == Event::Kind::SequenceStart || e.kind == Event::Kind::MappingStart)
        // A collection still open where the parser stopped runs to the end of what was loaded.
        return e.link == 0 ? doc_->events.size() : e.link + 1;
    return node + 1;
}

Result<std::size_t> Reader::resolve(std::size_t node) {
    if (auto ok = exists(node); !ok)
        return std::unexpected(ok.error());
    while (doc_->events[node].kind == Event::Kind::Alias) {
        node = doc_->events[node].link;
        const Event& target = doc_->events[node];
        const bool open =
            target.kind == Event::Kind::SequenceStart || target.kind == Event::Kind::MappingStart;
        // An anchored collection that was still open when its alias was met has no end yet: it is
        // an alias into itself.
        if (open && target.link == 0)
            return std::unexpected(Error::final_text("recursion limit exceeded"));
        // Charges the whole target, both ends included: a start at 4 with its end at 9 costs 6.
        // The total runs for the life of the Reader, which stops small documents whose nested
        // aliases multiply into huge ones. Reading the same alias again is charged again.
        expanded_ += open ? target.link - node + 1 : 1;
        if (expanded_ > expansion_budget_)
            return std::unexpected(Error::final_text("repetition limit exceeded"));
    }
    return node;
}

Error Reader::place(Error e, std::size_t node, const Path& path) const {
    // An error passes through the fail helper of each enclosing reader on its way out. Leaving a
    // placed one alone keeps the innermost path and position.
    if (e.placed)
        return e;
    std::string text;
    if (path.kind != Path::Kind::Root)
        text = path.to_string() + ": ";
    text += e.text;
    if (node < doc_->events.size())
        text += mark_suffix(doc_->events[node].mark);
    return Error::final_text(std::move(text));
}

// Describes the node for an "invalid type" message, following the same scalar rules as the
// readers. It expects a node already resolved, as an alias has no wording of its own.
std::string Reader::unexpected(const Event& e) const {
    switch (e.kind) {
    case Event::Kind::SequenceStart:
        return "sequence";
    case Event::Kind::MappingStart:
        return "map";
    default:
        break;
    }
    const std::string& tag = doc_->tag_of(e);
    if (!tag.empty() && tag.starts_with('!') && tag.size() > 1)
        return "enum";
    // Quoted text is never resolved, so a quoted 5 is reported as a string and not as an integer.
    if (!e.plain && tag.empty())
        return "string " + debug_string(e.value);
    if (tag == kNullTag || (tag.empty() && e.plain)) {
        if (tag.empty() || tag == kNullTag) {
            if (tag == kNullTag && !is_null_word(e.value))
                return "string " + debug_string(e.value);
        }
    }
    // With a core tag the kind still comes from the text, not the tag. Under other tags, such as
    // !!str, the default Resolved keeps the scalar a string.
    const Resolved r = tag.empty() || tag == kNullTag || tag == kBoolTag || tag == kIntTag || tag == kFloatTag
                           ? resolve_plain(e.value)
                           : Resolved{};
    switch (r.kind) {
    case Resolved::Kind::Null:
        return "unit value";
    case Resolved::Kind::Bool:
        return fmt::format("boolean `{}`", r.boolean);
    case Resolved::Kind::Unsigned:
        return fmt::format("integer `{}`", r.u);
    case Resolved::Kind::Signed:
        return fmt::format("integer `{}`", r.i);
    case Resolved::Kind::Wide:
        return fmt::format("integer `{}`", e.value);
    case Resolved::Kind::Float:
        return fmt::format("floating point `{}`", float_text(r.f));
    case Resolved::Kind::String:
        break;
    }
    return "string " + debug_string(e.value);
}

Error Reader::invalid_type(std::size_t node, std::string_view expected) const {
    return Error::bare(
        fmt::format("invalid type: {}, expected {}", unexpected(doc_->events[node]), expected));
}

// depth_ holds the levels still available. A failed call restores it, so the caller must not call
// leave() then; after a success each way out must call leave() once. This also ends the reading of
// a finished collection that contains an alias to itself, as every pass takes another level.
Status Reader::enter(std::size_t node) {
    if (--depth_ < 0) {
        ++depth_;
        return std::unexpected(
            Error::final_text("recursion limit exceeded" + mark_suffix(doc_->events[node].mark)));
    }
    return {};
}

namespace {
// Matches a value left out altogether, which record(), map() and seq() treat as having no entries.
// Quoted empty text does not match, and neither do "~" or "null", which those readers reject as
// the wrong type.
bool empty_node(const Event& e) {
    return e.kind == Event::Kind::Scalar && e.plain && e.value.empty();
}
} // namespace

Result<bool> Reader::is_null(std::size_t node) {
    auto at = resolve(node);
    if (!at)
        return std::unexpected(at.error());
    const Event& e = doc_->events[*at];
    if (e.kind != Event::Kind::Scalar || !e.plain)
        return false;
    const std::string& tag = doc_->tag_of(e);
    if (tag.empty())
        return is_null_word(e.value);
    if (tag == kNullTag) {
        if (is_null_word(e.value))
            return true;
        // Left without a position, since this method has no path to give it.
        return std::unexpected(
            Error::bare(fmt::format("invalid value: string {}, expected null", debug_string(e.value))));
    }
    return false;
}

// Walks the key and value pairs, matches keys to the layout and calls on_field with the field's
// index, the value's node and its path. The value is passed unresolved, so the callback must read
// it through a Reader method that follows aliases.
Status Reader::record(std::size_t node, const Path& path, const RecordLayout& layout,
                      const std::function<Status(std::size_t, std::size_t, const Path&)>& on_field) {
    auto at = resolve(node);
    if (!at)
        return std::unexpected(at.error());
    const std::size_t start = *at;
    const Event& e = doc_->events[start];
    std::vector<bool> seen(layout.fields.size(), false);
    // Errors that come back from on_field without a position are placed at the start of the
    // record, not at the field.
    auto fail = [&](Error err) { return std::unexpected(place(std::move(err), start, path)); };
    if (e.kind == Event::Kind::MappingStart) {
        if (auto ok = enter(start); !ok)
            return ok;
        std::size_t i = start + 1;
        const std::size_t end = e.link;
        while (i < end) {
            auto key_at = resolve(i);
            if (!key_at) {
                leave();
                return std::unexpected(key_at.error());
            }
            const Event& key = doc_->events[*key_at];
            if (key.kind != Event::Kind::Scalar) {
                leave();
                return std::unexpected(place(invalid_type(*key_at, "field identifier"), *key_at, path));
            }
            std::optional<std::size_t> field;
            // An empty alias means the field has none; without that test an empty key would match
            // every such field.
            for (std::size_t f = 0; f < layout.fields.size(); ++f)
                if (layout.fields[f].name == key.value ||
                    (!layout.fields[f].alias.empty() && layout.fields[f].alias == key.value))
                    field = f;
            // Steps from i and not from the resolved key, because the key itself may be an alias
            // to a node elsewhere.
            const std::size_t value = skip(i);
            if (!field) {
                if (layout.deny_unknown) {
                    leave();
                    // The layout may supply its own list for the message; otherwise the field
                    // names are used, without their aliases.
                    std::vector<std::string_view> names(layout.expected.begin(), layout.expected.end());
                    if (names.empty())
                        for (const Field& f : layout.fields)
                            names.push_back(f.name);
                    return std::unexpected(
                        place(Error::bare(unknown_field(key.value, names)), *key_at, path));
                }
                if (value >= end) {
                    leave();
                    return exists(doc_->events.size());
                }
                // An ignored value is stepped over without being read, so its tags are not checked
                // and its aliases cost nothing.
                i = skip(value);
                continue;
            }
            // A field given once by name and once by alias is also a duplicate, and the message
            // uses the name.
            if (seen[*field]) {
                leave();
                return fail(Error::bare(fmt::format("duplicate field `{}`", layout.fields[*field].name)));
            }
            seen[*field] = true;
            if (auto ok = exists(value); !ok || value >= end) {
                leave();
                return ok ? exists(doc_->events.size()) : ok;
            }
            const Path child = path.key_path(key.value);
            if (auto ok = on_field(*field, value, child); !ok) {
                leave();
                return fail(std::move(ok.error()));
            }
            i = skip(value);
        }
        leave();
        // An unfinished mapping has end 0, so the loop above did not run; the loading error is
        // returned before any field can be called missing.
        if (end >= doc_->events.size() || end == 0)
            return exists(doc_->events.size());
    } else if (!empty_node(e)) {
        return fail(invalid_type(start, layout.expecting));
    }
    // Also reached for an empty node, where nothing was seen. The first required field in layout
    // order is the one reported.
    for (std::size_t f = 0; f < layout.fields.size(); ++f)
        if (layout.fields[f].required && !seen[f])
            return fail(Error::bare(fmt::format("missing field `{}`", layout.fields[f].name)));
    return {};
}

// Hands over entries in document order. Repeated keys are not checked, so on_entry may see the
// same key twice.
Status Reader::map(std::size_t node, const Path& path,
                   const std::function<Status(std::string, std::size_t, const Path&)>& on_entry) {
    auto at = resolve(node);
    if (!at)
        return std::unexpected(at.error());
    const std::size_t start = *at;
    const Event& e = doc_->events[start];
    auto fail = [&](Error err) { return std::unexpected(place(std::move(err), start, path)); };
    if (empty_node(e))
        return {};
    if (e.kind != Event::Kind::MappingStart)
        return fail(invalid_type(start, "a map"));
    if (auto ok = enter(start); !ok)
        return ok;
    const std::size_t end = e.link;
    if (end == 0) {
        leave();
        return exists(doc_->events.size());
    }
    std::size_t i = start + 1;
    while (i < end) {
        // Keys are taken as written, whatever type they resemble: 5 and true become the strings
        // "5" and "true". A collection as a key is an error.
        auto key = text(i, path);
        if (!key) {
            leave();
            return fail(std::move(key.error()));
        }
        const std::size_t value = skip(i);
        const Path child = path.key_path(*key);
        if (auto ok = on_entry(*key, value, child); !ok) {
            leave();
            return fail(std::move(ok.error()));
        }
        i = skip(value);
    }
    leave();
    return {};
}

Status Reader::seq(std::size_t node, const Path& path,
                   const std::function<Status(std::size_t, std::size_t, const Path&)>& on_item) {
    auto at = resolve(node);
    if (!at)
        return std::unexpected(at.error());
    const std::size_t start = *at;
    const Event& e = doc_->events[start];
    auto fail = [&](Error err) { return std::unexpected(place(std::move(err), start, path)); };
    if (empty_node(e))
        return {};
    if (e.kind != Event::Kind::SequenceStart)
        return fail(invalid_type(start, "a sequence"));
    if (auto ok = enter(start); !ok)
        return ok;
    const std::size_t end = e.link;
    if (end == 0) {
        leave();
        return exists(doc_->events.size());
    }
    std::size_t index = 0;
    // i moves over events while index counts items. For [a, [b, c], d] starting at 0, i takes 1, 2
    // and 6 while index takes 0, 1 and 2.
    for (std::size_t i = start + 1; i < end; i = skip(i), ++index) {
        const Path child = path.index_path(index);
        if (auto ok = on_item(index, i, child); !ok) {
            leave();
            return fail(std::move(ok.error()));
        }
    }
    leave();
    return {};
}

// Any scalar will do, whatever its quoting or tag, and its text comes back unresolved: a null
// written as "~" is the string "~", and an omitted value is the empty string.
Result<std::string> Reader::text(std::size_t node, const Path& path) {
    auto at = resolve(node);
    if (!at)
        return std::unexpected(at.error());
    const Event& e = doc_->events[*at];
    if (e.kind != Event::Kind::Scalar)
        return std::unexpected(place(invalid_type(*at, "a string"), *at, path));
    return e.value;
}

Result<bool> Reader::boolean(std::size_t node, const Path& path) {
    auto at = resolve(node);
    if (!at)
        return std::unexpected(at.error());
    const Event& e = doc_->events[*at];
    // Quoted words are refused, and so are yes, no, on and off, which bool_word() does not know.
    // The tag is not looked at.
    if (e.kind == Event::Kind::Scalar && e.plain)
        if (auto b = bool_word(e.value))
            return *b;
    return std::unexpected(place(invalid_type(*at, "a boolean"), *at, path));
}

namespace {

// A scalar that carries a core tag must fit it.
std::expected<std::optional<Resolved>, Error> tagged_scalar(const Event& e, std::string_view tag) {
    // Quoting plays no part here, so !!int on a quoted 5 is the integer 5, and !!float on 5 is a
    // float.
    Resolved r;
    if (tag == kNullTag) {
        if (!is_null_word(e.value))
            return std::unexpected(
                Error::bare(fmt::format("invalid value: string {}, expected null", debug_string(e.value))));
        r.kind = Resolved::Kind::Null;
        return r;
    }
    if (tag == kBoolTag) {
        auto b = bool_word(e.value);
        if (!b)
            return std::unexpected(Error::bare(
                fmt::format("invalid value: string {}, expected a boolean", debug_string(e.value))));
        r.kind = Resolved::Kind::Bool;
        r.boolean = *b;
        return r;
    }
    if (tag == kIntTag) {
        auto n = parse_integer(e.value);
        if (!n)
            return std::unexpected(Error::bare(
                fmt::format("invalid value: string {}, expected an integer", debug_string(e.value))));
        return resolve_int(*n);
    }
    if (tag == kFloatTag) {
        auto f = parse_float(e.value);
        if (!f)
            return std::unexpected(Error::bare(
                fmt::format("invalid value: string {}, expected a float", debug_string(e.value))));
        r.kind = Resolved::Kind::Float;
        r.f = *f;
        return r;
    }
    // An empty result means the tag is not one of these four; callers then keep their default,
    // which is text.
    return std::optional<Resolved>{};
}

} // namespace

Result<api::json::Tree> Reader::json(std::size_t node, const Path& path) {
    auto at = resolve(node);
    if (!at)
        return std::unexpected(at.error());
    const std::size_t start = *at;
    const Event& e = doc_->events[start];
    auto fail = [&](Error err) { return std::unexpected(place(std::move(err), start, path)); };
    const std::string& tag = doc_->tag_of(e);
    if (tag.size() > 1 && tag.starts_with('!'))
        return fail(Error::bare("invalid type: enum, expected any valid JSON value"));
    if (e.kind == Event::Kind::MappingStart) {
        api::json::Tree object = api::json::Tree::object();
        // Passes the resolved start, so map() finds no alias to follow and the expansion is
        // charged once. map() also does the depth counting for this level.
        auto ok = map(start, path, [&](std::string key, std::size_t value, const Path& child) -> Status {
            auto v = json(value, child);
            if (!v)
                return std::unexpected(v.error());
            object[key] = std::move(*v);
            return {};
        });
        // map() has already placed its errors, so this one is returned as it is.
        if (!ok)
            return std::unexpected(ok.error());
        return object;
    }
    if (e.kind == Event::Kind::SequenceStart) {
        api::json::Tree array = api::json::Tree::array();
        auto ok = seq(start, path, [&](std::size_t, std::size_t item, const Path& child) -> Status {
            auto v = json(item, child);
            if (!v)
                return std::unexpected(v.error());
            array.push_back(std::move(*v));
            return {};
        });
        if (!ok)
            return std::unexpected(ok.error());
        return array;
    }
    Resolved r;
    if (!tag.empty()) {
        auto t = tagged_scalar(e, tag);
        if (!t)
            return fail(std::move(t.error()));
        if (*t)
            r = **t;
    } else if (e.plain) {
        // A quoted scalar without a tag skips both branches and keeps the default kind, String.
        r = resolve_plain(e.value);
    }
    switch (r.kind) {
    case Resolved::Kind::Null:
        return api::json::Tree();
    case Resolved::Kind::Bool:
        return api::json::Tree(r.boolean);
    case Resolved::Kind::Unsigned:
        return api::json::Tree(r.u);
    case Resolved::Kind::Signed:
        return api::json::Tree(r.i);
    case Resolved::Kind::Wide:
        // Integers outside both 64-bit ranges are refused rather than rounded;
        // 18446744073709551616 fails here.
        return fail(Error::bare("JSON number out of range"));
    case Resolved::Kind::Float:
        // JSON has no way to write infinity or NaN, so they become null.
        if (!std::isfinite(r.f))
            return api::json::Tree();
        return api::json::Tree(r.f);
    case Resolved::Kind::String:
        break;
    }
    return api::json::Tree(e.value);
}

// Builds the complete value, keeping what json() cannot: keys of any type, local tags, repeated
// keys and their order. It recurses by itself instead of through map(), which accepts only scalar
// keys, and so has to pair enter() and leave() here.
Result<docuql::YamlValue> Reader::value(std::size_t node, const Path& path) {
    auto at = resolve(node);
    if (!at)
        return std::unexpected(at.error());
    const std::size_t start = *at;
    const Event& e = doc_->events[start];
    auto fail = [&](Error err) { return std::unexpected(place(std::move(err), start, path)); };
    const std::string& tag = doc_->tag_of(e);
    docuql::YamlValue out;
    using K = docuql::YamlValue::Kind;
    if (e.kind == Event::Kind::MappingStart) {
        out.kind = K::Mapping;
        if (auto ok = enter(start); !ok)
            return std::unexpected(ok.error());
        const std::size_t end = e.link;
        for (std::size_t i = start + 1; i < end;) {
            auto key = value(i, path);
            if (!key) {
                leave();
                return std::unexpected(key.error());
            }
            const std::size_t v = skip(i);
            // The path can show only text, so a key of another type, such as 5 or a sequence,
            // appears as "?".
            const std::string key_text = key->kind == K::String ? key->text : std::string("?");
            const Path child = path.key_path(key_text);
            auto val = value(v, child);
            if (!val) {
                leave();
                return std::unexpected(val.error());
            }
            out.entries.emplace_back(std::move(*key), std::move(*val));
            i = skip(v);
        }
        leave();
        // The loop did not run for an unfinished mapping; without this test it would pass for an
        // empty one.
        if (end == 0)
            return std::unexpected(exists(doc_->events.size()).error());
    } else if (e.kind == Event::Kind::SequenceStart) {
        out.kind = K::Sequence;
        if (auto ok = enter(start); !ok)
            return std::unexpected(ok.error());
        const std::size_t end = e.link;
        std::size_t index = 0;
        for (std::size_t i = start + 1; i < end; i = skip(i), ++index) {
            const Path child = path.index_path(index);
            auto item = value(i, child);
            if (!item) {
                leave();
                return std::unexpected(item.error());
            }
            out.items.push_back(std::move(*item));
        }
        leave();
        if (end == 0)
            return std::unexpected(exists(doc_->events.size()).error());
    } else {
        Resolved r;
        // A local tag is not checked against the text. A plain scalar under it is resolved as
        // usual and wrapped further down.
        if (!tag.empty() && !tag.starts_with('!')) {
            auto t = tagged_scalar(e, tag);
            if (!t)
                return fail(std::move(t.error()));
            if (*t)
                r = **t;
        } else if (e.plain) {
            r = resolve_plain(e.value);
        }
        switch (r.kind) {
        case Resolved::Kind::Null:
            out.kind = K::Null;
            break;
        case Resolved::Kind::Bool:
            out = docuql::YamlValue::boolean_value(r.boolean);
            break;
        case Resolved::Kind::Unsigned:
            // number_kind stays at its default here, so that default has to mean unsigned.
            out.kind = K::Number;
            out.unsigned_value = r.u;
            break;
        case Resolved::Kind::Signed:
            out.kind = K::Number;
            out.number_kind = docuql::YamlValue::NumberKind::Signed;
            out.signed_value = r.i;
            break;
        case Resolved::Kind::Wide:
        case Resolved::Kind::Float:
            out.kind = K::Number;
            out.number_kind = docuql::YamlValue::NumberKind::Float;
            // A decimal integer past 64 bits is stored as the nearest double, where json() reports
            // an error.
            out.float_value = r.kind == Resolved::Kind::Float ? r.f : std::strtod(e.value.c_str(), nullptr);
            break;
        case Resolved::Kind::String:
            out = docuql::YamlValue::string(e.value);
            break;
        }
    }
    // Applies to collections as well as scalars: the value built above becomes the single item of
    // a Tagged value whose text is the tag, exclamation mark included. So !size 5 holds the number
    // 5.
    if (tag.size() > 1 && tag.starts_with('!')) {
        docuql::YamlValue tagged;
        tagged.kind = K::Tagged;
        tagged.text = tag;
        tagged.items.push_back(std::move(out));
        return tagged;
    }
    return out;
}

namespace detail {

std::optional<std::string> precheck(const Stream& stream) {
    // With no document there is no node to read or to point at, so this is answered before any
    // Reader is needed.
    if (!stream.document)
        return std::string("EOF while parsing a value");
    return std::nullopt;
}

std::string finish(const Error& e) {
    // Adds nothing, so an error that no reader has placed comes out without a path or position.
    return e.text;
}

} // namespace detail

} // namespace data_bindings::yaml
