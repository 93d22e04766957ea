#pragma once

// The saved starting point of `reconcile-start`: the service's consistency offset and when it was
// taken, in ~/.vek-sync-starting-point, valid for 10 minutes and consumed by the first sync that
// uses it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "client/vek_sync.hpp"

namespace cli::vek_sync::low {

struct LowWatermark {
    std::string offset;
    std::uint64_t secs_since_epoch = 0;
    std::uint32_t nanos_since_epoch = 0;
};

class StartingPointError {
public:
    enum class Kind {
        TokenTooOld,
        FailedToFindDirectory,
        FailedToFetch,
        AlreadyExists,
        UnableToSave,
        NotFound,
        UnableToLoad,
        Malformed,
        UnableToClear,
    };
    Kind kind;
    std::filesystem::path path;                       // the file concerned, when there is one
    std::string detail;                               // the error text, when there is one
    std::chrono::system_clock::time_point saved_at{}; // TokenTooOld

    // The message; the minutes of TokenTooOld are counted when it is formatted.
    std::string to_string() const;
};

std::expected<std::filesystem::path, StartingPointError> starting_point_path();
std::expected<void, StartingPointError> save_starting_point(const client::SyncTransport& sync, bool force);
std::expected<void, StartingPointError> clear_starting_point();
std::expected<void, StartingPointError> consume_starting_point(const client::SyncTransport& sync);

// The compact JSON of the record.
std::string to_json(const LowWatermark& mark);
// Reads the record (keys in any order, other keys skipped, the array form accepted); the parse error.
std::expected<LowWatermark, std::string> from_json(std::string_view text);
// Whether a starting point of this age is too old: more than 600 seconds.
bool too_old(std::chrono::system_clock::duration age);

} // namespace cli::vek_sync::low
