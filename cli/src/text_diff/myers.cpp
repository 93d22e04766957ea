#include "text_diff/myers.hpp"

#include <cstddef>
#include <vector>

namespace cli::text_diff {

namespace {

using Index = std::ptrdiff_t;

// Splits each range at a point of a shortest edit script found halfway through it (the middle of
// the forward and backward searches), and recurses on the two halves: the halves' numbers of
// differences add up to the whole's, so the depth is logarithmic in D and the scratch memory linear.
class Search {
public:
    Search(std::span<const Symbol> a, std::span<const Symbol> b, Deadline deadline, std::vector<Match>& out)
        : a_(a), b_(b), deadline_(deadline), out_(out) {}

    void compare(Index a_lo, Index a_hi, Index b_lo, Index b_hi) {
        while (a_lo < a_hi && b_lo < b_hi && a_[a_lo] == b_[b_lo])
            out_.emplace_back(a_lo++, b_lo++);
        Index suffix = 0;
        while (a_lo < a_hi - suffix && b_lo < b_hi - suffix && a_[a_hi - 1 - suffix] == b_[b_hi - 1 - suffix])
            ++suffix;
        const Index a_end = a_hi - suffix;
        const Index b_end = b_hi - suffix;
        if (a_lo < a_end && b_lo < b_end) {
            Index x = 0;
            Index y = 0;
            if (split(a_lo, a_end, b_lo, b_end, x, y)) {
                compare(a_lo, a_lo + x, b_lo, b_lo + y);
                compare(a_lo + x, a_end, b_lo + y, b_end);
            }
            // Without a split point (the deadline passed) the range is left unmatched.
        }
        for (Index s = 0; s < suffix; ++s)
            out_.emplace_back(a_end + s, b_end + s);
    }

private:
    bool expired() const { return deadline_ && std::chrono::steady_clock::now() >= *deadline_; }

    // Finds where a forward path of d differences meets a backward path of the remaining ones, and
    // sets (x, y), relative to the range, to the end of the forward path. False past the deadline.
    bool split(Index a_lo, Index a_hi, Index b_lo, Index b_hi, Index& x_out, Index& y_out) {
        const Index n = a_hi - a_lo;
        const Index m = b_hi - b_lo;
        const Index max_d = (n + m + 1) / 2;
        const Index offset = max_d + 1;
        const Index length = 2 * max_d + 3;
        forward_.assign(static_cast<std::size_t>(length), -1);
        backward_.assign(static_cast<std::size_t>(length), -1);
        forward_[static_cast<std::size_t>(offset + 1)] = 0;
        backward_[static_cast<std::size_t>(offset + 1)] = 0;
        Index* vf = forward_.data() + offset;
        Index* vb = backward_.data() + offset;
        const Index delta = n - m;
        const bool odd = (delta & 1) != 0;
        // Diagonals that left the grid on one side are not extended again.
        Index f_start = 0, f_end = 0, b_start = 0, b_end = 0;
        const Symbol* a = a_.data() + a_lo;
        const Symbol* b = b_.data() + b_lo;

        for (Index d = 0; d <= max_d; ++d) {
            if (deadline_ && (d & 15) == 0 && expired())
                return false;
            for (Index k = -d + f_start; k <= d - f_end; k += 2) {
                Index x = (k == -d || (k != d && vf[k - 1] < vf[k + 1])) ? vf[k + 1] : vf[k - 1] + 1;
                Index y = x - k;
                while (x < n && y < m && a[x] == b[y]) {
                    ++x;
                    ++y;
                }
                vf[k] = x;
                if (x > n) {
                    f_end += 2;
                } else if (y > m) {
                    f_start += 2;
                } else if (odd) {
                    const Index c = delta - k;
                    if (c >= -max_d - 1 && c <= max_d + 1 && vb[c] != -1 && x >= n - vb[c]) {
                        x_out = x;
                        y_out = y;
                        return true;
                    }
                }
            }
            for (Index k = -d + b_start; k <= d - b_end; k += 2) {
                Index x = (k == -d || (k != d && vb[k - 1] < vb[k + 1])) ? vb[k + 1] : vb[k - 1] + 1;
                Index y = x - k;
                while (x < n && y < m && a[n - 1 - x] == b[m - 1 - y]) {
                    ++x;
                    ++y;
                }
                vb[k] = x;
                if (x > n) {
                    b_end += 2;
                } else if (y > m) {
                    b_start += 2;
                } else if (!odd) {
                    const Index c = delta - k;
                    if (c >= -max_d - 1 && c <= max_d + 1 && vf[c] != -1) {
                        const Index fx = vf[c];
                        const Index fy = fx - c;
                        if (fx >= n - x) {
                            x_out = fx;
                            y_out = fy;
                            return true;
                        }
                    }
                }
            }
        }
        return false;
    }

    std::span<const Symbol> a_;
    std::span<const Symbol> b_;
    Deadline deadline_;
    std::vector<Match>& out_;
    std::vector<Index> forward_;
    std::vector<Index> backward_;
};

} // namespace

void myers_matches(std::span<const Symbol> a, std::size_t a_lo, std::size_t a_hi, std::span<const Symbol> b,
                   std::size_t b_lo, std::size_t b_hi, Deadline deadline, std::vector<Match>& out) {
    Search(a, b, deadline, out)
        .compare(static_cast<Index>(a_lo), static_cast<Index>(a_hi), static_cast<Index>(b_lo),
                 static_cast<Index>(b_hi));
}

std::vector<Match> myers_matches(std::span<const Symbol> a, std::span<const Symbol> b, Deadline deadline) {
    std::vector<Match> out;
    myers_matches(a, 0, a.size(), b, 0, b.size(), deadline, out);
    return out;
}

} // namespace cli::text_diff
