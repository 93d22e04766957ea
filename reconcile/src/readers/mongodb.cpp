// Rows of a MongoDB find or aggregation: one row per document, or one per item of its array field.

#include <charconv>
#include <cmath>

#include <bson/bson.h>
#include <fmt/core.h>
#include <mongoc/mongoc.h>

#include "readers/readers.hpp"
#include "reconcile/mongodb.hpp"

namespace reconcile::readers {

namespace {

using error::ReconcileError;
using Field = data_bindings::config::mongodb::Field;

// An owned bson_t (a unique_ptr would drop the type's alignment attribute).
class BsonPtr {
public:
    explicit BsonPtr(bson_t* b = nullptr) : b_(b) {}
    BsonPtr(const BsonPtr&) = delete;
    BsonPtr& operator=(const BsonPtr&) = delete;
    ~BsonPtr() { reset(); }
    void reset(bson_t* b = nullptr) {
        if (b_)
            bson_destroy(b_);
        b_ = b;
    }
    bson_t* get() const { return b_; }

private:
    bson_t* b_;
};

std::string document_debug(const bson_t* doc) {
    size_t len = 0;
    char* json = bson_as_relaxed_extended_json(doc, &len);
    std::string out = json ? std::string(json, len) : std::string("<document>");
    bson_free(json);
    return out;
}

std::string value_debug(const bson_value_t* value) {
    bson_t wrapper = BSON_INITIALIZER;
    BSON_APPEND_VALUE(&wrapper, "v", value);
    std::string out = document_debug(&wrapper);
    bson_destroy(&wrapper);
    return out;
}

bool append_json(bson_t* out, const char* key, const api::json::Tree& value, std::string& error);

// An object of one or two `$` keys may be an Extended JSON wrapper ({"$oid": ...}); when its content
// parses, the value it describes is appended instead of a document.
bool append_wrapper(bson_t* out, const char* key, const api::json::Tree& object) {
    if (object.size() < 1 || object.size() > 2 || !object.begin().key().starts_with("$"))
        return false;
    const std::string text = "{\"v\":" + object.dump() + "}";
    bson_error_t err;
    bson_t parsed;
    if (!bson_init_from_json(&parsed, text.c_str(), static_cast<ssize_t>(text.size()), &err))
        return false;
    bson_iter_t it;
    bool appended = false;
    if (bson_iter_init_find(&it, &parsed, "v") && BSON_ITER_HOLDS_DOCUMENT(&it) == false) {
        appended = bson_append_iter(out, key, -1, &it);
    }
    bson_destroy(&parsed);
    return appended;
}

bool append_object(bson_t* out, const api::json::Tree& object, std::string& error) {
    for (auto it = object.begin(); it != object.end(); ++it)
        if (!append_json(out, it.key().c_str(), it.value(), error))
            return false;
    return true;
}

bool append_json(bson_t* out, const char* key, const api::json::Tree& value, std::string& error) {
    using Tree = api::json::Tree;
    switch (value.type()) {
    case Tree::value_t::null:
        return BSON_APPEND_NULL(out, key);
    case Tree::value_t::boolean:
        return BSON_APPEND_BOOL(out, key, value.get<bool>());
    case Tree::value_t::number_integer:
        return BSON_APPEND_INT64(out, key, value.get<std::int64_t>());
    case Tree::value_t::number_unsigned: {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX)) {
            error = fmt::format(
                "BSON does not support unsigned integers.\n                 An attempt to serialize "
                "the value: {} in a signed type failed due to the value's size.",
                v);
            return false;
        }
        return BSON_APPEND_INT64(out, key, static_cast<std::int64_t>(v));
    }
    case Tree::value_t::number_float:
        return BSON_APPEND_DOUBLE(out, key, value.get<double>());
    case Tree::value_t::string: {
        const auto& s = value.get_ref<const std::string&>();
        return bson_append_utf8(out, key, -1, s.data(), static_cast<int>(s.size()));
    }
    case Tree::value_t::array: {
        bson_t child;
        BSON_APPEND_ARRAY_BEGIN(out, key, &child);
        std::size_t i = 0;
        for (const auto& item : value) {
            const std::string index = std::to_string(i++);
            if (!append_json(&child, index.c_str(), item, error)) {
                bson_append_array_end(out, &child);
                return false;
            }
        }
        return bson_append_array_end(out, &child);
    }
    case Tree::value_t::object: {
        if (append_wrapper(out, key, value))
            return true;
        bson_t child;
        BSON_APPEND_DOCUMENT_BEGIN(out, key, &child);
        const bool ok = append_object(&child, value, error);
        bson_append_document_end(out, &child);
        return ok;
    }
    default:
        error = "unsupported JSON value";
        return false;
    }
}

enum class Converted { Document, NotDocument, Error };

// A configured filter or stage as a document.
Converted to_document(const api::json::Tree& value, BsonPtr& out, std::string& error) {
    if (!value.is_object())
        return Converted::NotDocument;
    bson_t probe = BSON_INITIALIZER;
    if (append_wrapper(&probe, "v", value)) {
        bson_destroy(&probe);
        return Converted::NotDocument;
    }
    bson_destroy(&probe);
    out.reset(bson_new());
    return append_object(out.get(), value, error) ? Converted::Document : Converted::Error;
}

bool bson_value_to_string(const bson_value_t* v, std::string& out) {
    out.clear();
    switch (v->value_type) {
    case BSON_TYPE_UTF8:
        out.assign(v->value.v_utf8.str, v->value.v_utf8.len);
        return true;
    case BSON_TYPE_INT32:
        out = std::to_string(v->value.v_int32);
        return true;
    case BSON_TYPE_INT64:
        out = std::to_string(v->value.v_int64);
        return true;
    case BSON_TYPE_DOUBLE: {
        const double d = v->value.v_double;
        if (std::isnan(d)) {
            out = "NaN";
        } else if (std::isinf(d)) {
            out = d < 0 ? "-inf" : "inf";
        } else {
            char buf[400];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
            out.assign(buf, end);
        }
        return true;
    }
    case BSON_TYPE_OID: {
        char hex[25];
        bson_oid_to_string(&v->value.v_oid, hex);
        out = hex;
        return true;
    }
    default:
        return false;
    }
}

std::expected<std::string, ReconcileError> string_field(const bson_t* doc, const std::string& name) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, name.c_str()))
        return std::unexpected(ReconcileError::MongoDB{fmt::format("Field not found in document: {}", name)});
    std::string out;
    if (!bson_value_to_string(bson_iter_value(&it), out))
        return std::unexpected(ReconcileError::MongoDB{
            fmt::format("Expected field {} must be string but could not convert to string in document {}",
                        name, document_debug(doc))});
    return out;
}

} // namespace

std::expected<std::vector<Row>, ReconcileError> document_to_fact_args(const bson_t* doc,
                                                                      const std::vector<Field>& fields) {
    const Field* array_field = nullptr;
    std::vector<std::string> items;
    for (const auto& f : fields) {
        if (!f.is_array)
            continue;
        if (array_field)
            return std::unexpected(ReconcileError::InvalidFieldSpecifier{
                fmt::format("Cannot have two array fields, found {} and {}", f.name, array_field->name)});
        array_field = &f;
        bson_iter_t it;
        if (!bson_iter_init_find(&it, doc, f.name.c_str()))
            return std::unexpected(
                ReconcileError::MongoDB{fmt::format("Field not found in document: {}", f.name)});
        bson_iter_t child;
        if (!BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &child))
            return std::unexpected(ReconcileError::MongoDB{
                fmt::format("Expected field {} must be array but could not convert to array in document {}",
                            f.name, document_debug(doc))});
        while (bson_iter_next(&child)) {
            std::string text;
            if (!bson_value_to_string(bson_iter_value(&child), text))
                return std::unexpected(ReconcileError::MongoDB{
                    fmt::format("Item in array field {} ({}) count not be converted to string {}", f.name,
                                value_debug(bson_iter_value(&child)), document_debug(doc))});
            items.push_back(std::move(text));
        }
    }
    std::vector<Row> rows;
    const std::size_t count = array_field ? items.size() : 1;
    for (std::size_t i = 0; i < count; ++i) {
        Row row;
        for (const auto& f : fields) {
            if (array_field && f.name == array_field->name) {
                row.push_back(items[i]);
                continue;
            }
            auto text = string_field(doc, f.name);
            if (!text)
                return std::unexpected(std::move(text.error()));
            row.push_back(std::move(*text));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

class MongoRows final : public RowReader {
public:
    MongoRows(api::types::VariableFact fact, data_bindings::config::mongodb::FactConfig config,
              const std::vector<mongodb::MongoDatabase>* handles, Deadline deadline,
              std::shared_ptr<const void> keep_alive)
        : fact_(std::move(fact)), config_(std::move(config)), handles_(handles), deadline_(deadline),
          keep_alive_(std::move(keep_alive)) {}

    ~MongoRows() override { close(); }

    std::expected<bool, ReconcileError> next(Row& row) override {
        deadline_.start();
        for (;;) {
            if (deadline_.passed()) {
                close();
                return std::unexpected(deadline_.timeout_error());
            }
            if (pending_index_ < pending_.size()) {
                row = std::move(pending_[pending_index_++]);
                return true;
            }
            if (handles_ == nullptr)
                return std::unexpected(ReconcileError::MissingDb{config_.db});
            if (cursor_ == nullptr) {
                if (handle_index_ == handles_->size())
                    return false;
                if (auto r = start((*handles_)[handle_index_++]); !r)
                    return std::unexpected(std::move(r.error()));
            }
            const bson_t* doc = nullptr;
            if (mongoc_cursor_next(cursor_, &doc)) {
                auto rows = document_to_fact_args(doc, config_.fields);
                if (!rows) {
                    close();
                    return std::unexpected(std::move(rows.error()));
                }
                pending_ = std::move(*rows);
                pending_index_ = 0;
                continue;
            }
            bson_error_t err;
            if (mongoc_cursor_error(cursor_, &err)) {
                close();
                return std::unexpected(ReconcileError::MongoDB{err.message});
            }
            close();
        }
    }

private:
    std::expected<void, ReconcileError> start(const mongodb::MongoDatabase& handle) {
        collection_ = mongoc_database_get_collection(handle.database(), config_.collection.c_str());
        BsonPtr opts(bson_new());
        if (auto limit = deadline_.limit())
            BSON_APPEND_INT64(opts.get(), "maxTimeMS",
                              std::chrono::duration_cast<std::chrono::milliseconds>(*limit).count());
        std::string error;
        if (const auto* find =
                std::get_if<data_bindings::config::mongodb::Query::Find>(&config_.query.form)) {
            BsonPtr filter;
            switch (to_document(find->filter, filter, error)) {
            case Converted::Error:
                return std::unexpected(ReconcileError::MongoDB{error});
            case Converted::NotDocument:
                return std::unexpected(
                    ReconcileError::MongoDB{fmt::format("Invalid document in find query: {} (for fact: {})",
                                                        find->filter.dump(), fact_debug(fact_))});
            case Converted::Document:
                break;
            }
            cursor_ = mongoc_collection_find_with_opts(collection_, filter.get(), opts.get(), nullptr);
        } else {
            const auto& stages =
                std::get<data_bindings::config::mongodb::Query::Aggregate>(config_.query.form).stages;
            BsonPtr pipeline(bson_new());
            bson_t array;
            BSON_APPEND_ARRAY_BEGIN(pipeline.get(), "pipeline", &array);
            for (std::size_t i = 0; i < stages.size(); ++i) {
                BsonPtr stage;
                switch (to_document(stages[i], stage, error)) {
                case Converted::Error:
                    bson_append_array_end(pipeline.get(), &array);
                    return std::unexpected(ReconcileError::MongoDB{
                        fmt::format("Failed to convert stage to document: {}: {}", stages[i].dump(), error)});
                case Converted::NotDocument:
                    bson_append_array_end(pipeline.get(), &array);
                    return std::unexpected(ReconcileError::MongoDB{
                        fmt::format("Invalid document in pipeline: {}", stages[i].dump())});
                case Converted::Document:
                    break;
                }
                BSON_APPEND_DOCUMENT(&array, std::to_string(i).c_str(), stage.get());
            }
            bson_append_array_end(pipeline.get(), &array);
            cursor_ = mongoc_collection_aggregate(collection_, MONGOC_QUERY_NONE, pipeline.get(), opts.get(),
                                                  nullptr);
        }
        bson_error_t err;
        if (mongoc_cursor_error(cursor_, &err)) {
            close();
            return std::unexpected(ReconcileError::MongoDB{err.message});
        }
        return {};
    }

    void close() {
        if (cursor_) {
            mongoc_cursor_destroy(cursor_); // kills the server-side cursor when it is still open
            cursor_ = nullptr;
        }
        if (collection_) {
            mongoc_collection_destroy(collection_);
            collection_ = nullptr;
        }
    }

    api::types::VariableFact fact_;
    data_bindings::config::mongodb::FactConfig config_;
    const std::vector<mongodb::MongoDatabase>* handles_;
    Deadline deadline_;
    std::shared_ptr<const void> keep_alive_;
    std::size_t handle_index_ = 0;
    mongoc_collection_t* collection_ = nullptr;
    mongoc_cursor_t* cursor_ = nullptr;
    std::vector<Row> pending_;
    std::size_t pending_index_ = 0;
};

} // namespace

std::unique_ptr<RowReader> mongodb_rows(api::types::VariableFact fact,
                                        data_bindings::config::mongodb::FactConfig config,
                                        const std::vector<mongodb::MongoDatabase>* handles, Deadline deadline,
                                        std::shared_ptr<const void> keep_alive) {
    return std::make_unique<MongoRows>(std::move(fact), std::move(config), handles, deadline,
                                       std::move(keep_alive));
}

} // namespace reconcile::readers
