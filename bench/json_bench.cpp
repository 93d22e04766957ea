// JSON codec costs on sync-sized payloads.
//
//   decode: a diff answer of N added facts, read the way the sync client reads it (text -> value tree ->
//           records), against nlohmann-json parsing the same bytes into its own tree; time and peak heap.
//   encode: 10^6 facts as compact JSON lines, against zstd level 3 over the same bytes (the compression
//           that follows the encoder in a sync upload).
//
// Prints a table; takes an optional list of sizes (default 10000 100000 1000000).
#include "api/diff_facts.hpp"
#include "api/json.hpp"

#include <nlohmann/json.hpp>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// -- heap accounting: every allocation carries its size in a 16-byte header.
namespace {
// Bytes asked for by live allocations, headers not included. Both counters are plain variables
// without locking, so they are right only while a single thread allocates.
std::size_t g_current = 0;
std::size_t g_peak = 0;

// Stores the size in front of the block and returns the address just behind it. A request for 100
// bytes mallocs 116, writes 100 at the start, adds 100 to g_current and returns the address 16
// bytes in. Sixteen rather than eight bytes keep the alignment that 64-bit malloc gives its
// blocks.
void* counted_alloc(std::size_t n) {
    auto* p = static_cast<std::size_t*>(std::malloc(n + 16));
    if (!p)
        throw std::bad_alloc();
    *p = n;
    g_current += n;
    if (g_current > g_peak)
        g_peak = g_current;
    return reinterpret_cast<char*>(p) + 16;
}
// Steps back 16 bytes to find the size and the address malloc returned, so it may only be given
// pointers from counted_alloc. Null must return early, because deleting a null pointer is legal
// and has no header to read.
void counted_free(void* q) noexcept {
    if (!q)
        return;
    auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(q) - 16);
    g_current -= *p;
    std::free(p);
}
} // namespace

void* operator new(std::size_t n) {
    return counted_alloc(n);
}
void* operator new[](std::size_t n) {
    return counted_alloc(n);
}
void operator delete(void* p) noexcept {
    counted_free(p);
}
void operator delete[](void* p) noexcept {
    counted_free(p);
}
// The size the compiler passes is ignored: the header already holds it, and all these forms must
// undo the same layout.
void operator delete(void* p, std::size_t) noexcept {
    counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    counted_free(p);
}

namespace {

namespace json = api::json;
namespace df = api::types::diff_facts;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Ids as applications hold them: opaque, uuid-like text.
std::string opaque_id(std::uint64_t i) {
    // Multiplying by an odd constant and xoring with a right shift are both reversible in 64 bits,
    // so different i give different x. The first three groups print all 64 bits of x, which makes
    // the ids distinct as well as repeatable from run to run.
    std::uint64_t x = i * 0x9E3779B97F4A7C15ULL;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 32;
    char buf[40];
    // The text has 8 + 4 + 4 + 12 digits and 3 hyphens, 31 characters, so it fits buf with its
    // terminator.
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%012llx", static_cast<unsigned>(x >> 32),
                  static_cast<unsigned>((x >> 16) & 0xffff), static_cast<unsigned>(x & 0xffff),
                  static_cast<unsigned long long>((x * 0x94D049BB133111EBULL) >> 16));
    return buf;
}

// Derives the whole fact from i, so equal i give equal facts. For i = 1000 the role is "member"
// (1000 % 3 is 1) and the organisation is number 1000000003 (1000 % 997 is 3); organisations
// therefore repeat while users do not.
api::facts::ConcreteFact make_fact(std::size_t i) {
    return api::facts::ConcreteFact{"has_role",
                                    {{"User", opaque_id(i)},
                                     {"String", i % 3 ? "member" : "admin"},
                                     {"Org", opaque_id(1000000000 + i % 997)}}};
}

// Splits n into n - n / 10 added and n / 10 removed facts: 10000 gives 9000 and 1000, and 5 gives
// 5 and 0. The sum is exactly n, which main checks after decoding.
std::string diff_answer(std::size_t n) {
    df::FactsDiff diff;
    diff.fact_type =
        api::types::VariableFact{"has_role",
                                 {api::types::Variable::typed("User"), api::types::Variable::typed("String"),
                                  api::types::Variable::typed("Org")}};
    diff.add.reserve(n - n / 10);
    for (std::size_t i = 0; i < n - n / 10; ++i)
        diff.add.push_back(make_fact(i));
    // Removed facts are numbered from n upwards, so they name users that no added fact names.
    for (std::size_t i = 0; i < n / 10; ++i)
        diff.remove.push_back(api::facts::to_fact(make_fact(n + i)));
    return json::to_compact(df::DiffResponse{df::DiffResponse::Facts{{std::move(diff)}}});
}

// peak_bytes is the growth above what was already live when the measurement began, not the total
// heap.
struct Measure {
    double seconds;
    std::size_t peak_bytes;
};

// Lowers the peak to the present level first, so an earlier, higher peak cannot leak into this
// result. Calls must not be nested, since an inner one would reset the outer one's peak. Whatever
// f creates and drops inside itself is freed before the clock is read, so the time includes
// tearing it down.
template <class F> Measure measure(F&& f) {
    const std::size_t base = g_current;
    g_peak = g_current;
    auto t0 = Clock::now();
    f();
    return {seconds_since(t0), g_peak - base};
}

using CompressBound = std::size_t (*)(std::size_t);
using Compress = std::size_t (*)(void*, std::size_t, const void*, std::size_t, int);
using IsError = unsigned (*)(std::size_t);

} // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty())
        sizes = {10000, 100000, 1000000};

    std::printf("decode diff answer (text -> records) vs nlohmann::json::parse of the same bytes\n");
    std::printf("%10s %12s %12s %12s %8s %14s %14s %8s\n", "facts", "bytes", "vek s", "nlohmann s", "time x",
                "vek peak MiB", "nloh peak MiB", "mem x");
    for (std::size_t n : sizes) {
        const std::string body = diff_answer(n);
        std::size_t decoded = 0;
        // The decoded records live and die inside the lambda, so both sides start from the same
        // heap and pay for their own cleanup.
        auto ours = measure([&] {
            auto r = df::decode_status_response(body);
            if (!r) {
                std::fprintf(stderr, "decode failed: %s\n", r.error().to_string().c_str());
                std::exit(1);
            }
            const auto& diffs =
                std::get<df::DiffResponse::Facts>(std::get<df::DiffResponse>(r->value).value).diffs;
            decoded = diffs[0].add.size() + diffs[0].remove.size();
        });
        std::size_t nodes = 0;
        auto theirs = measure([&] {
            auto tree = nlohmann::json::parse(body);
            nodes = tree["fact_types"][0]["add"].size() + tree["fact_types"][0]["remove"].size();
        });
        // Both readers must have seen all n facts; otherwise the ratios would compare different
        // amounts of work.
        if (decoded != n || nodes != n) {
            std::fprintf(stderr, "count mismatch: %zu %zu %zu\n", decoded, nodes, n);
            return 1;
        }
        // Ratios above 1 mean that the project's decoder takes longer or needs more memory than
        // nlohmann.
        std::printf("%10zu %12zu %12.3f %12.3f %8.2f %14.1f %14.1f %8.2f\n", n, body.size(), ours.seconds,
                    theirs.seconds, ours.seconds / theirs.seconds, ours.peak_bytes / 1048576.0,
                    theirs.peak_bytes / 1048576.0,
                    static_cast<double>(ours.peak_bytes) / static_cast<double>(theirs.peak_bytes));
    }

    // -- encode
    const std::size_t n = 1000000;
    std::vector<api::facts::ConcreteFact> facts;
    facts.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        facts.push_back(make_fact(i));
    // The encoder writes into a chunk that a streaming compressor would drain; the whole text is kept
    // separately (untimed) for the compressor run below.
    std::string chunk;
    // Reserved before the clock starts. The flush threshold below leaves 4096 bytes free, so a
    // line shorter than that never makes the buffer grow during the timed run.
    chunk.reserve(1 << 20);
    std::size_t encoded = 0;
    auto enc = measure([&] {
        for (const auto& f : facts) {
            json::write_compact(chunk, f);
            chunk.push_back('\n');
            if (chunk.size() > (1 << 20) - 4096) {
                encoded += chunk.size();
                chunk.clear();
            }
        }
        // Counts the last, partly filled chunk, which never reached the threshold.
        encoded += chunk.size();
    });
    std::string lines;
    // The same facts go through the same encoder again, so the total just counted is exactly the
    // room needed.
    lines.reserve(encoded);
    for (const auto& f : facts) {
        json::write_compact(lines, f);
        lines.push_back('\n');
    }
    std::printf("\nencode %zu facts as compact JSON lines: %.3f s, %zu bytes (%.1f MB/s)\n", n, enc.seconds,
                encoded, encoded / enc.seconds / 1e6);

    // libzstd is loaded at run time so that this program needs no extra link flags.
    void* zstd = dlopen("libzstd.so.1", RTLD_NOW);
    // The encoder's result is already printed, so a machine without the library still ends with
    // success.
    if (!zstd) {
        std::printf("zstd: libzstd.so.1 not found, skipped\n");
        return 0;
    }
    // dlsym returns untyped addresses, so the aliases must match the library's C signatures; the
    // compiler cannot check them.
    auto bound = reinterpret_cast<CompressBound>(dlsym(zstd, "ZSTD_compressBound"));
    auto compress = reinterpret_cast<Compress>(dlsym(zstd, "ZSTD_compress"));
    auto is_error = reinterpret_cast<IsError>(dlsym(zstd, "ZSTD_isError"));
    // Sized for the worst case, so compression cannot fail for lack of room. The vector also fills
    // the buffer with zeros before the clock starts.
    std::vector<char> out(bound(lines.size()));
    std::size_t written = 0;
    auto t0 = Clock::now();
    written = compress(out.data(), out.size(), lines.data(), lines.size(), 3);
    const double zs = seconds_since(t0);
    // ZSTD_compress returns either a size or an error code in the same value, so this test must
    // come before written is used as a size.
    if (is_error(written)) {
        std::printf("zstd failed\n");
        return 1;
    }
    std::printf("zstd -3 over the same bytes: %.3f s, %zu bytes; encoder/zstd time = %.2f\n", zs, written,
                enc.seconds / zs);
    return 0;
}
