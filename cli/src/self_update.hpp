#pragma once

// The check for a newer release: the latest version comes from a small cache
// in the home directory (re-fetched once a day) and is compared with the
// build's version; a newer one is announced as a WARN event of target "cli".
// Nothing in it ever fails the invocation.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli::self_update {

// major.minor.patch with optional pre-release and build parts.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;
    std::vector<std::string> build;

    static std::optional<SemVer> parse(std::string_view text);
    std::string to_string() const;
    // Numbers, then the pre-release (which ranks below its absence), then the
    // build metadata as the last tie-break.
    std::strong_ordering operator<=>(const SemVer& other) const;
    bool operator==(const SemVer& other) const = default;
};

// An instant in UTC as whole seconds since the epoch and nanoseconds, wide
// enough for any date that RFC 3339 can write.
struct UtcTime {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;

    auto operator<=>(const UtcTime&) const = default;

    // Any UTC offset is accepted and converted.
    static std::optional<UtcTime> parse_rfc3339(std::string_view text);
    static UtcTime now();
    // UTC with "Z"; the fraction omitted when zero, else 3, 6 or 9 digits.
    std::string to_rfc3339() const;
};

struct SelfUpdateMetadata {
    SemVer latest_version;
    UtcTime last_checked;

    // The cache file's content: an object with both keys (others ignored) or
    // an array of the two values.
    static std::optional<SelfUpdateMetadata> decode(std::string_view json);
    std::string encode() const;
};

inline constexpr std::int64_t kRecheckSeconds = 86400;

// True when `now` is not later than `last_checked` plus the re-check interval.
bool is_fresh(const UtcTime& last_checked, const UtcTime& now);

// The WARN message when `current` ranks below `latest`.
std::optional<std::string> update_notice(const SemVer& current, const SemVer& latest);

// Called once by the start-up unless the check is disabled: the build's
// download host and the cache in the home directory.
void check();

// The same against any download host (a base URL) and cache file; without a
// cache path the version is fetched every time and nothing is written.
// `fetch_timeout` limits the whole request.
void check(std::string_view download_host, const std::optional<std::string>& cache_path,
           std::chrono::milliseconds fetch_timeout = std::chrono::seconds(30));

} // namespace cli::self_update
