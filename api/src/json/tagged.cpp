// Tagged and untagged enumerations: the variant is always decoded from a buffered copy.
#include "api/json.hpp"

namespace api::json {

// Separates the tag from the other fields and buffers those into rest, so the caller can decode
// them once the variant is known. With tag key t, {"t":"A","x":1} sets index to the position of A
// and rest to {"x":1}. rest is assigned on success alone, whereas index may already have changed
// when an error is returned.
Status read_internally_tagged(Source& s, std::string_view tag_key, std::string_view expecting,
                              std::span<const std::string_view> names, std::size_t& index, Content& rest) {
    // Repeated keys are kept, so whoever reads rest still meets each of them and can report a
    // duplicate.
    ContentBuilder b(false);
    auto seq = [&](SeqAccess& access) -> Status {
        auto first = access.next();
        if (!first)
            return std::unexpected(std::move(first.error()));
        if (!*first)
            return std::unexpected(msg::missing_field(tag_key));
        // In the sequence form the tag is the first element, and the elements after it are
        // buffered as an array of their own.
        if (auto st = (*first)->read_variant_identifier(names, index); !st)
            return st;
        b.begin_array();
        for (;;) {
            auto el = access.next();
            if (!el)
                return std::unexpected(std::move(el.error()));
            if (!*el)
                break;
            if (auto st = (*el)->read_content(b); !st)
                return st;
        }
        b.end();
        return {};
    };
    auto map = [&](MapAccess& access) -> Status {
        bool have_tag = false;
        b.begin_object();
        for (;;) {
            auto k = access.next_key();
            if (!k)
                return std::unexpected(std::move(k.error()));
            if (!*k)
                break;
            // The tag may stand anywhere in the object, which is why fields met before it have to
            // be buffered without knowing their variant. It is left out of the buffer itself.
            if (**k == tag_key) {
                if (have_tag)
                    return std::unexpected(msg::duplicate_field(tag_key));
                auto v = access.value();
                if (!v)
                    return std::unexpected(std::move(v.error()));
                if (auto st = (*v)->read_variant_identifier(names, index); !st)
                    return st;
                have_tag = true;
                continue;
            }
            // The key goes in before its value, since the builder relies on key and value nodes
            // alternating.
            b.key(**k);
            auto v = access.value();
            if (!v)
                return std::unexpected(std::move(v.error()));
            if (auto st = (*v)->read_content(b); !st)
                return st;
        }
        b.end();
        // Without a tag index was never set, so the buffered fields could not be assigned to a
        // variant.
        if (!have_tag)
            return std::unexpected(msg::missing_field(tag_key));
        return {};
    };
    if (auto st = s.read_struct(expecting, seq, map); !st)
        return st;
    rest = b.finish();
    return {};
}

// Reads a tag and a content field that may come in either order. With the tag first the content is
// decoded as soon as it is reached; with the content first it is held until the tag has been read.
// Other keys are skipped, but a second tag or content field is an error.
Status read_adjacently_tagged(Source& s, std::string_view tag_key, std::string_view content_key,
                              std::string_view expecting, std::span<const std::string_view> names,
                              FnRef<Status(std::size_t, Source&)> variant) {
    auto decode_buffered = [&](std::size_t index, const Content& c) -> Status {
        ContentSource src(c, c.root(), Source::Mode::Content);
        return variant(index, src);
    };
    // The tag is read as an enum with a unit payload. From a ContentSource it can thus be "A" or
    // {"A": null}, while a real payload is a type error.
    auto read_tag = [&](Source& v, std::size_t& index) -> Status {
        return v.read_enum(names, [&](std::size_t i, VariantAccess& va) -> Status {
            index = i;
            return va.unit();
        });
    };
    auto buffer = [](Source& v, Content& out) -> Status {
        ContentBuilder b(false);
        if (auto st = v.read_content(b); !st)
            return st;
        out = b.finish();
        return {};
    };

    // Decodes the content of a variant from a buffered copy (made only when the source is text).
    auto decode_content = [&](std::size_t index, Source& v) -> Status {
        Content::Index node = 0;
        if (const Content* in_place = v.buffered(node)) {
            // Reads the existing buffer in place instead of copying it. The new cursor uses
            // Mode::Content even if v was in Mode::Tree, so struct variants may be given as arrays
            // and identifiers as indices.
            ContentSource src(*in_place, node, Source::Mode::Content);
            return variant(index, src);
        }
        Content c;
        if (auto st = buffer(v, c); !st)
            return st;
        return decode_buffered(index, c);
    };

    auto seq = [&](SeqAccess& access) -> Status {
        auto tag = access.next();
        if (!tag)
            return std::unexpected(std::move(tag.error()));
        if (!*tag)
            return std::unexpected(msg::invalid_length(0, expecting));
        std::size_t index = 0;
        if (auto st = (*tag)->read_variant_identifier(names, index); !st)
            return st;
        auto content = access.next();
        if (!content)
            return std::unexpected(std::move(content.error()));
        if (!*content)
            return std::unexpected(msg::invalid_length(1, expecting));
        return decode_content(index, **content);
    };
    auto map = [&](MapAccess& access) -> Status {
        // 0: tag, 1: content, 2: end of object. Other keys are skipped.
        auto next_relevant = [&]() -> Result<int> {
            for (;;) {
                auto k = access.next_key();
                if (!k)
                    return std::unexpected(std::move(k.error()));
                if (!*k)
                    return 2;
                if (**k == tag_key)
                    return 0;
                if (**k == content_key)
                    return 1;
                auto v = access.value();
                if (!v)
                    return std::unexpected(std::move(v.error()));
                if (auto st = (*v)->skip(); !st)
                    return std::unexpected(std::move(st.error()));
            }
        };
        auto value = [&]() -> Result<Source*> { return access.value(); };
        // Reads on to the end of the object after the variant has been decoded. For
        // {"t":"A","c":1,"t":"B"} the duplicate is thus reported although variant has already run,
        // so its results count only if the whole call succeeds.
        auto tail = [&]() -> Status {
            auto k = next_relevant();
            if (!k)
                return std::unexpected(std::move(k.error()));
            if (*k == 0)
                return std::unexpected(msg::duplicate_field(tag_key));
            if (*k == 1)
                return std::unexpected(msg::duplicate_field(content_key));
            return {};
        };
        auto first = next_relevant();
        if (!first)
            return std::unexpected(std::move(first.error()));
        // An object with neither field reports the tag as missing, not the content.
        if (*first == 2)
            return std::unexpected(msg::missing_field(tag_key));
        std::size_t index = 0;
        // Declared out here because in_place may point at it until the variant has been decoded.
        Content c;
        if (*first == 0) {
            auto v = value();
            if (!v)
                return std::unexpected(std::move(v.error()));
            if (auto st = read_tag(**v, index); !st)
                return st;
            auto second = next_relevant();
            if (!second)
                return std::unexpected(std::move(second.error()));
            if (*second == 0)
                return std::unexpected(msg::duplicate_field(tag_key));
            // The content field is required for each variant, including one without a payload.
            if (*second == 2)
                return std::unexpected(msg::missing_field(content_key));
            auto cv = value();
            if (!cv)
                return std::unexpected(std::move(cv.error()));
            if (auto st = decode_content(index, **cv); !st)
                return st;
            return tail();
        }
        auto cv = value();
        if (!cv)
            return std::unexpected(std::move(cv.error()));
        // The content comes first: keep it until the tag names its variant.
        Content::Index node = 0;
        // The pointer refers to the underlying content, not to the cursor behind *cv, which moves
        // on when the next key is read. Content and node index are therefore taken now.
        const Content* in_place = (*cv)->buffered(node);
        if (!in_place) {
            if (auto st = buffer(**cv, c); !st)
                return st;
            in_place = &c;
            node = c.root();
        }
        // Skips to the tag. Meeting the content key again or the end of the object first is an
        // error.
        auto second = next_relevant();
        if (!second)
            return std::unexpected(std::move(second.error()));
        if (*second == 1)
            return std::unexpected(msg::duplicate_field(content_key));
        if (*second == 2)
            return std::unexpected(msg::missing_field(tag_key));
        auto v = value();
        if (!v)
            return std::unexpected(std::move(v.error()));
        if (auto st = read_tag(**v, index); !st)
            return st;
        // Only now is index known, so the content kept back can be decoded, from the original
        // buffer or from the copy in c.
        ContentSource src(*in_place, node, Source::Mode::Content);
        if (auto st = variant(index, src); !st)
            return st;
        return tail();
    };
    return s.read_struct(expecting, seq, map);
}

} // namespace api::json
