#pragma once

// Answers on standard output: collected in a large buffer and written in big
// pieces, so that a list of a million facts costs a handful of writes.

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "api/facts.hpp"

namespace cli::commands::online {

class ResultWriter {
public:
    explicit ResultWriter(std::ostream& stream) : stream_(stream) {}
    ResultWriter(const ResultWriter&) = delete;
    ResultWriter& operator=(const ResultWriter&) = delete;
    ~ResultWriter() { (void)finish(); }

    // The text and a newline.
    void line(std::string_view text);
    // The text as it is.
    void write(std::string_view text);
    // Writes what is buffered. A reader that went away (closed pipe) is no failure; any other write
    // error is, with the system's reason.
    std::expected<void, std::string> finish();

private:
    void put(std::string_view bytes);
    void drain();

    std::ostream& stream_;
    std::string buffer_;
    int error_ = 0; // the first errno of a failed write
};

// Appends the fact's display form ("has_role(User:1, String:admin, Org:2)") without building it apart.
void append_fact(std::string& out, const api::facts::Fact& fact);

// One line per item in the order given, or "(no results)".
void print_string_results(ResultWriter& out, const std::vector<std::string>& results);
// One line per fact in its display form ("has_role(User:1, String:admin, Org:2)"), or "(no results)".
void print_fact_results(ResultWriter& out, const std::vector<api::facts::Fact>& results);
// One line per value in its display form ("Repo:1"), or "(no results)".
void print_value_results(ResultWriter& out, const std::vector<api::Value>& results);

} // namespace cli::commands::online
