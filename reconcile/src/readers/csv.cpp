// Rows of a CSV file, picked out of each record by header name.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unordered_map>

#include <fmt/core.h>

#include "api/json.hpp"
#include "data_bindings/csv_reader.hpp"
#include "readers/readers.hpp"

namespace reconcile {

namespace readers {

std::string fact_debug(const api::types::VariableFact& fact) {
    std::string out = "Fact { predicate: " + api::json::debug_quoted(fact.predicate) + ", args: [";
    bool first = true;
    for (const auto& arg : fact.args) {
        out += first ? "" : ", ";
        first = false;
        out += "Value { tag: ";
        if (const auto* t = std::get_if<api::types::Variable::Typed>(&arg.value)) {
            out += "Some(" + api::json::debug_quoted(t->type) + "), id: None";
        } else if (const auto* c = std::get_if<api::types::Variable::Concrete>(&arg.value)) {
            out += "Some(" + api::json::debug_quoted(c->type) + "), id: Some(" +
                   api::json::debug_quoted(c->id) + ")";
        } else {
            out += "None, id: None";
        }
        out += " }";
    }
    out += "] }";
    return out;
}

} // namespace readers

namespace {

class CsvRows final : public RowReader {
public:
    CsvRows(api::types::VariableFact fact, std::vector<std::string> fields, std::string path,
            Deadline deadline)
        : fact_(std::move(fact)), fields_(std::move(fields)), path_(std::move(path)), deadline_(deadline) {}

    std::expected<bool, error::ReconcileError> next(Row& row) override {
        deadline_.start();
        if (deadline_.passed())
            return std::unexpected(deadline_.timeout_error());
        if (!opened_) {
            opened_ = true;
            std::error_code ec;
            if (std::filesystem::is_directory(path_, ec))
                return std::unexpected(error::ReconcileError::Csv{
                    fmt::format("{} (os error {})", std::strerror(EISDIR), EISDIR)});
            file_.rdbuf()->pubsetbuf(buffer_, sizeof buffer_);
            file_.open(path_, std::ios::binary);
            if (!file_)
                return std::unexpected(
                    error::ReconcileError::Csv{fmt::format("{} (os error {})", std::strerror(errno), errno)});
            reader_.emplace(file_);
            auto header = reader_->next();
            if (!header)
                return std::unexpected(error::ReconcileError::Csv{header.error()});
            if (!*header)
                return false;
            header_ = std::move(**header);
        }
        if (!reader_)
            return false;
        auto record = reader_->next();
        if (!record)
            return std::unexpected(error::ReconcileError::Csv{record.error()});
        if (!*record) {
            reader_.reset();
            return false;
        }
        const auto& values = **record;
        if (values.size() != header_.size())
            return std::unexpected(error::ReconcileError::Csv{
                fmt::format("found record with {} fields, but the previous record has {} fields",
                            values.size(), header_.size())});
        if (columns_.empty() && !fields_.empty()) {
            // The last column of a repeated header name holds its value.
            std::unordered_map<std::string_view, std::size_t> by_name;
            for (std::size_t i = 0; i < header_.size(); ++i)
                by_name[header_[i]] = i;
            for (const auto& f : fields_) {
                auto it = by_name.find(f);
                if (it == by_name.end())
                    return std::unexpected(error::ReconcileError::InvalidFieldSpecifier{fmt::format(
                        "Missing field: {} in csv (for fact {})", f, readers::fact_debug(fact_))});
                columns_.push_back(it->second);
            }
        }
        row.resize(columns_.size());
        for (std::size_t i = 0; i < columns_.size(); ++i)
            row[i].assign(values[columns_[i]]);
        return true;
    }

private:
    api::types::VariableFact fact_;
    std::vector<std::string> fields_;
    std::string path_;
    Deadline deadline_;
    char buffer_[8192];
    std::ifstream file_;
    std::optional<data_bindings::csv_reader::Reader> reader_;
    std::vector<std::string> header_;
    std::vector<std::size_t> columns_;
    bool opened_ = false;
};

} // namespace

std::unique_ptr<RowReader> csv_rows(api::types::VariableFact fact, std::vector<std::string> fields,
                                    std::string path, Deadline deadline) {
    return std::make_unique<CsvRows>(std::move(fact), std::move(fields), std::move(path), deadline);
}

} // namespace reconcile
