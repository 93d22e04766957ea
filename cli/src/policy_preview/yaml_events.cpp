/*
 * Drives the yaml-cpp parser over a text and stores what it reports as a flat event list. The
 * recording handler keeps a stack of open collections, which tells a mapping key from a value, and
 * a table from anchor to event index, which lets an alias point back into the list. Nulls go back
 * to the source text, since the parser's report does not say how they were written. The same
 * parser object then runs a second time with a handler that stores nothing, so it continues after
 * the first document. Exceptions from either run become failure records in the result.
 */
#include "policy_preview/yaml_events.hpp"

#include <sstream>
#include <unordered_map>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

namespace cli::policy_preview::manifest_parser {
namespace {

constexpr std::string_view kNullWords[] = {"~", "null", "Null", "NULL"};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The parser reports "~", "null" and an empty node alike. They differ for the
// manifest (an empty value is an empty list or mapping, an explicit null is
// refused), so look at the text where the node starts.
std::string null_text_at(std::string_view text, std::size_t pos, bool key_position) {
    // substr throws when the start lies past the end. A start equal to the size is allowed and
    // gives an empty rest, hence an empty node.
    if (pos > text.size())
        return {};
    std::string_view rest = text.substr(pos);
    // Skip node properties: anchors ("&a") and tags ("!t"), each followed by blanks.
    while (!rest.empty() && (rest.front() == '&' || rest.front() == '!')) {
        // The first character is "&" or "!", not a blank, so each round removes at least one
        // character and the loop ends. For "&a !t ~" two rounds leave "~".
        std::size_t end = 0;
        while (end < rest.size() && !is_blank(rest[end]))
            ++end;
        while (end < rest.size() && is_blank(rest[end]))
            ++end;
        rest.remove_prefix(end);
    }
    for (std::string_view word : kNullWords) {
        if (!rest.starts_with(word))
            continue;
        std::string_view after = rest.substr(word.size());
        // The word must end here: "null," and "null]" match, while "nullable" is no null word. No
        // word in the list begins another, so the first match can decide.
        if (!after.empty() && !is_blank(after.front()) && after.front() != ',' && after.front() != ']' &&
            after.front() != '}' && after.front() != '#' && after.front() != ':')
            return {};
        // In a value position a null word followed by ": " is the next key, and
        // the node itself is empty.
        std::size_t i = 0;
        // Only spaces and tabs are skipped, because the colon of a key has to stand on the key's
        // own line.
        while (i < after.size() && (after[i] == ' ' || after[i] == '\t'))
            ++i;
        const bool followed_by_colon =
            i < after.size() && after[i] == ':' && (i + 1 == after.size() || is_blank(after[i + 1]));
        // A colon directly followed by other text belongs to a longer plain word, as in "null:x".
        if (after.starts_with(":") && !followed_by_colon)
            return {};
        if (followed_by_colon && !key_position)
            return {};
        return std::string(word);
    }
    return {};
}

// Turns parser callbacks into events. It holds a view of the text and a reference to the event
// list, so both must outlive it.
class Recorder : public YAML::EventHandler {
public:
    Recorder(std::string_view text, std::vector<YamlEvent>& events) : text_(text), events_(events) {}

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        // This call also counts the node in its parent, so advance() must not be called again
        // here. A second count would swap keys and values for the rest of the mapping.
        const bool key = in_key_position();
        YamlEvent event = node(YamlEventKind::Scalar, mark, anchor);
        event.value = null_text_at(text_, mark.pos, key);
        push(std::move(event));
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        // An alias takes a key or value place like any other node, so it has to be counted too.
        advance();
        YamlEvent event;
        event.kind = YamlEventKind::Alias;
        event.mark = to_mark(mark);
        if (auto it = anchors_.find(anchor); it != anchors_.end())
            event.alias_target = it->second;
        events_.push_back(std::move(event));
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        advance_for_node();
        YamlEvent event = node(YamlEventKind::Scalar, mark, anchor);
        // The parser passes one tag string, "?" for an untagged plain scalar. An explicit tag
        // takes its place, so `!!int 5` is stored with `plain` false and its tag kept.
        event.plain = tag == "?";
        event.tag = explicit_tag(tag);
        event.value = value;
        push(std::move(event));
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        advance_for_node();
        YamlEvent event = node(YamlEventKind::SequenceStart, mark, anchor);
        event.tag = explicit_tag(tag);
        push(std::move(event));
        // Pushed after the collection was counted in its parent. In the other order it would count
        // as its own first child.
        open_.push_back({false, 0});
    }

    void OnSequenceEnd() override { close(YamlEventKind::SequenceEnd); }

    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        advance_for_node();
        YamlEvent event = node(YamlEventKind::MappingStart, mark, anchor);
        event.tag = explicit_tag(tag);
        push(std::move(event));
        open_.push_back({true, 0});
    }

    void OnMapEnd() override { close(YamlEventKind::MappingEnd); }

private:
    // One collection that has started and not yet ended. In a mapping an even child count means a
    // key comes next, an odd one a value: after "a" in {a: ~} the count is 1, so the null is a
    // value.
    struct Open {
        bool mapping;
        std::size_t children;
    };

    static YamlMark to_mark(const YAML::Mark& mark) {
        // The parser marks an unknown position with negative numbers, which the cast alone would
        // turn into huge ones.
        return {static_cast<std::size_t>(std::max(mark.line, 0)),
                static_cast<std::size_t>(std::max(mark.column, 0))};
    }

    // "?" marks a plain node and "!" a quoted one; neither is a tag of its own.
    static std::string explicit_tag(const std::string& tag) {
        return tag == "?" || tag == "!" ? std::string() : tag;
    }

    bool in_key_position() {
        const bool key = !open_.empty() && open_.back().mapping && open_.back().children % 2 == 0;
        advance();
        return key;
    }

    void advance() {
        if (!open_.empty())
            ++open_.back().children;
    }
    void advance_for_node() { advance(); }

    YamlEvent node(YamlEventKind kind, const YAML::Mark& mark, YAML::anchor_t anchor) {
        // Anchor 0 means none. The index is that of the event about to be pushed, so nothing may
        // be pushed between this call and the push of its result. As the entry exists from the
        // node's start, an alias inside an anchored collection can point at a collection that is
        // still open.
        if (anchor != 0)
            anchors_[anchor] = events_.size();
        YamlEvent event;
        event.kind = kind;
        event.mark = to_mark(mark);
        return event;
    }

    void push(YamlEvent event) { events_.push_back(std::move(event)); }

    void close(YamlEventKind kind) {
        // The parent's count stays as it is, since the collection was counted when it started.
        if (!open_.empty())
            open_.pop_back();
        YamlEvent event;
        event.kind = kind;
        events_.push_back(std::move(event));
    }

    std::string_view text_;
    std::vector<YamlEvent>& events_;
    std::vector<Open> open_;
    std::unordered_map<YAML::anchor_t, std::size_t> anchors_;
};

// Collects nothing; used to see whether a further document exists.
class Discard : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

YamlParseFailure failure_of(const YAML::Exception& e) {
    // `msg` is the bare message. `what()` would repeat the position, which is returned separately
    // in the mark.
    return {e.msg,
            {static_cast<std::size_t>(std::max(e.mark.line, 0)),
             static_cast<std::size_t>(std::max(e.mark.column, 0))}};
}

} // namespace

YamlStream load_yaml_events(std::string_view text) {
    YamlStream stream;
    std::istringstream input{std::string(text)};
    YAML::Parser parser(input);

    YamlDocument document;
    try {
        Recorder recorder(text, document.events);
        // False means that the text holds no document, and `first` stays absent.
        if (!parser.HandleNextDocument(recorder))
            return stream;
    } catch (const YAML::Exception& e) {
        // The events read so far are kept with the error. No second document is looked for, as the
        // parser stopped in the middle of this one.
        document.error = failure_of(e);
        stream.first = std::move(document);
        return stream;
    } catch (const std::exception& e) {
        document.error = YamlParseFailure{e.what(), {}};
        stream.first = std::move(document);
        return stream;
    }
    stream.first = std::move(document);

    try {
        Discard discard;
        // When this call throws, the assignment does not happen: `more_documents` stays false and
        // only `trailing_error` tells that something follows.
        stream.more_documents = parser.HandleNextDocument(discard);
    } catch (const YAML::Exception& e) {
        stream.trailing_error = failure_of(e);
    } catch (const std::exception& e) {
        stream.trailing_error = YamlParseFailure{e.what(), {}};
    }
    return stream;
}

} // namespace cli::policy_preview::manifest_parser
