#pragma once

// The shortest edit script between two sequences of symbols (small integers standing for lines or
// words), found by Myers' divide-and-conquer search for the middle snake: time O((N+M)·D), memory
// O(N+M) whatever the number of differences D.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace cli::text_diff {

using Symbol = std::uint32_t;

// A pair of equal elements kept by the edit script: (index in `a`, index in `b`).
using Match = std::pair<std::size_t, std::size_t>;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The kept pairs of a shortest edit script from `a` to `b`, in increasing order of both indexes. Past
// the deadline, the parts not yet compared keep nothing (a correct but longer script).
std::vector<Match> myers_matches(std::span<const Symbol> a, std::span<const Symbol> b,
                                 Deadline deadline = std::nullopt);

// The same, appending the pairs of a[a_lo..a_hi) against b[b_lo..b_hi) to `out`.
void myers_matches(std::span<const Symbol> a, std::size_t a_lo, std::size_t a_hi, std::span<const Symbol> b,
                   std::size_t b_lo, std::size_t b_hi, Deadline deadline, std::vector<Match>& out);

} // namespace cli::text_diff
