#pragma once

// What the sync makes of a decoded status answer: the finished diff, or the key of work still pending.

#include <expected>
#include <string>
#include <variant>

#include <api/diff_facts.hpp>

#include "client/client_error.hpp"

namespace cli::client {

struct DiffStatusOutcome {
    struct Done {
        api::types::diff_facts::DiffResponse diff;
    };
    struct Pending {
        std::string key;
    };
    std::variant<Done, Pending> value;
};

// Logs the status as pretty JSON at DEBUG on target "http" ("Response: {}"; built only when that event
// is shown) and maps it: a bare result or a completed status with a result is Done, a pending status is
// Pending with its key, and a completed status without a result is the error "Unexpected empty
// response from url (/api/diff_facts)".
std::expected<DiffStatusOutcome, ClientError>
get_diff_facts_status(api::types::diff_facts::DiffFactsStatusResponse status);

} // namespace cli::client
