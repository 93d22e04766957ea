#pragma once

// Records of a CSV file: fields separated by commas, records by LF, CR or CRLF (empty
// lines are skipped), fields in double quotes may hold commas, line breaks and doubled quotes. Used for
// the header check before a sync and by the sync's reader of CSV sources.

#include <cstddef>
#include <expected>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace data_bindings::csv_reader {

class Reader {
public:
    explicit Reader(std::istream& in) : in_(in) {}

    // The next record; nothing at the end of the input. Fails on a read error, text that is not UTF-8,
    // or a quoted field that never ends.
    std::expected<std::optional<std::vector<std::string>>, std::string> next();

private:
    std::istream& in_;
    std::size_t line_ = 1;
};

} // namespace data_bindings::csv_reader
