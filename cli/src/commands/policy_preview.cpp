/*
 * Benchmarks a candidate policy against the current one and turns the verdict into an exit status.
 * The declared options become a PolicyPreview record, which run_policy_preview carries through in
 * order: client, policy files, manifest text, named queries, time-out check, service call,
 * analysis, report. Problems with the user's input end the process on the spot, while client and
 * service errors return to the caller. A query judged as regressed ends the process with status 1,
 * after the report is out.
 */
#include "commands/policy_preview.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <api/requests.hpp>
#include <base/log.hpp>
#include <cli/client/api_client.hpp>
#include <cli/client/preview.hpp>

#include "failure_helpers.hpp"
#include "policy_preview/manifest_parser.hpp"
#include "policy_preview/preview_queries.hpp"

namespace cli::commands::experimental {

namespace {

namespace mp = policy_preview::manifest_parser;

constexpr std::uint32_t kMinQueryTimeoutMs = 1000;
constexpr std::uint32_t kMaxQueryTimeoutMs = 20000;

// A decimal number from 0 to 4294967295, with an optional plus sign.
std::expected<std::any, std::string> parse_u32(std::string_view text) {
    // One plus sign at most is dropped: "+5" gives 5, a lone "+" counts as empty, and in "++5" the
    // second sign is an invalid digit. A minus sign or a blank fails the same digit test.
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    if (digits.empty())
        return std::unexpected(std::string("cannot parse integer from empty string"));
    if (digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::unexpected(std::string("invalid digit found in string"));
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Only digits are left here, so the remaining way to fail is a value that does not fit:
    // 4294967295 passes, 4294967296 is out of range.
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::unexpected(std::string("number too large to fit in target type"));
    // The value is stored as a std::uint32_t, the very type u32_of asks for; the two must change
    // together.
    return value;
}

// An option that was not given becomes nullopt, which keeps "no threshold" apart from a threshold
// of 0.
std::optional<std::uint32_t> u32_of(const args::Matches& m, std::string_view id) {
    if (const auto* v = m.get<std::uint32_t>(id))
        return *v;
    return std::nullopt;
}

// Decodes one sequence per round: the lead byte gives the length and the first bits, and each
// following byte adds six more. For E2 82 AC the length is 3 and the code point grows from 0x2 to
// 0x82 to 0x20AC, which is above the three-byte minimum of 0x800. Empty text is valid.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t len = b0 < 0x80           ? 1
                          : (b0 >> 5) == 0x6  ? 2
                          : (b0 >> 4) == 0xE  ? 3
                          : (b0 >> 3) == 0x1E ? 4
                                              : 0;
        // Length 0 marks a byte that cannot start a sequence, such as a stray continuation byte.
        // The second test catches a sequence cut off by the end of the text, before the loop below
        // reads past it.
        if (len == 0 || i + len > text.size())
            return false;
        char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Overlong forms, surrogates and values past the last code point.
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // kMin is indexed by the sequence length and holds the smallest code point that needs that
        // many bytes. C0 80 decodes to 0, below the 0x80 of length 2, and is refused as overlong.
        if (cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += len;
    }
    return true;
}

std::string os_error(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

// The whole file as UTF-8 text, or the system's reason (a directory, for
// one, fails on the first read).
std::expected<std::string, std::string> read_text_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(os_error(errno));
    std::string out;
    char buffer[64 * 1024];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any data arrived; the same read is simply tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved before close, which may overwrite errno.
            const int err = errno;
            ::close(fd);
            return std::unexpected(os_error(err));
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked on the complete text, because a multi-byte character can straddle two reads.
    if (!valid_utf8(out))
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return out;
}

// _Exit runs no destructors and no atexit handlers, and need not write out stdio buffers, so these
// are flushed first or the end of the report could be lost.
[[noreturn]] void exit_status_1() {
    std::fflush(nullptr);
    std::_Exit(1);
}

void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace

void declare_policy_preview(args::Command& experimental) {
    using args::Arg;
    using args::ArgKind;
    constexpr std::string_view kThresholds = "Regression Threshold Options";
    // Builds the options that share the number parser and the help heading. A short name of 0 is
    // passed for those that have a long name only. policy_preview_of looks the values up by the
    // same id strings, so an id has to be renamed in both places.
    auto threshold = [&](std::string id, char short_name, std::string long_name, std::string value_name,
                         std::string help) {
        return Arg{.id = std::move(id),
                   .kind = ArgKind::Option,
                   .short_name = short_name,
                   .long_name = std::move(long_name),
                   .value_name = std::move(value_name),
                   .help = std::move(help),
                   .parser = parse_u32,
                   .heading = std::string(kThresholds)};
    };
    experimental.subcommand(
        args::Command{.name = std::string(kPolicyPreview),
                      .about = "Compare candidate policy performance against current policy"}
            .arg(Arg{.id = "queries",
                     .kind = ArgKind::Option,
                     .long_name = "queries",
                     .value_name = "FILE",
                     .help = "Path to YAML file containing queries to benchmark",
                     .required = true,
                     .heading = "Arguments"})
            .arg(threshold(
                "fail_on_regression_percent", 'f', "fail-on-regression-percent", "FAIL_ON_REGRESSION_PERCENT",
                "Fail if any query in the candidate policy is slower by this percentage (e.g. 20 for "
                "20%)"))
            .arg(threshold("ignore_changes_under_ms", 'i', "ignore-changes-under-ms",
                           "IGNORE_CHANGES_UNDER_MS",
                           "Ignore regressions smaller than this threshold in milliseconds (e.g. 10)"))
            .arg(threshold("max_duration_ms", 0, "max-duration-ms", "MAX_DURATION_MS",
                           "Fail if any query exceeds this absolute duration in milliseconds (e.g. 1000)"))
            .arg(threshold("max_regression_ms", 0, "max-regression-ms", "MAX_REGRESSION_MS",
                           "Fail if any query slows down by more than this many milliseconds (e.g. 200)"))
            .arg(threshold("query_timeout_ms", 0, "query-timeout-ms", "QUERY_TIMEOUT_MS",
                           "Set the maximum query timeout in milliseconds; accepted range: [1000, 20000)"))
            .arg(Arg{
                .id = "policy",
                .kind = ArgKind::Positional,
                .value_name = "POLICY_FILES",
                .help = "Candidate policy files to preview. Supports multiple files and glob patterns (e.g., "
                        "policies/*.zarn)",
                .required = true,
                .multiple = true,
                .heading = "Arguments"}));
}

std::expected<PolicyPreview, CommandError> policy_preview_of(const args::Matches& m) {
    PolicyPreview command;
    auto queries = m.required_value("queries");
    if (!queries)
        return std::unexpected(usage_error(queries.error()));
    command.queries = std::move(*queries);
    command.policy = m.values("policy");
    // Upholds the record's promise of at least one policy path, whatever the grammar let through.
    if (command.policy.empty())
        return std::unexpected(usage_error("the following required argument was not provided: policy"));
    command.thresholds.fail_on_regression_percent = u32_of(m, "fail_on_regression_percent");
    command.thresholds.ignore_changes_under_ms = u32_of(m, "ignore_changes_under_ms");
    command.thresholds.max_duration_ms = u32_of(m, "max_duration_ms");
    command.thresholds.max_regression_ms = u32_of(m, "max_regression_ms");
    command.thresholds.query_timeout_ms = u32_of(m, "query_timeout_ms");
    return command;
}

Outcome run_policy_preview(const PolicyPreview& command, const Cli& cli) {
    auto client = client::ApiClient::from_global_args(cli.connection);
    if (!client)
        return std::unexpected(failure(std::move(client.error())));

    // Paths are taken as typed: a quoted pattern names a file of that name.
    auto policy = api::Policy::from_files(command.policy);
    // The code below dereferences the policy, so it relies on exit_with_error not returning. The
    // same holds for the manifest steps that follow.
    if (!policy)
        failure_helpers::exit_with_error(policy.error().to_string());

    auto text = read_text_file(command.queries);
    if (!text)
        failure_helpers::exit_with_error_chain(
            failure_helpers::ErrorChain(fmt::format("Failed to read manifest file: {}", command.queries))
                .caused_by(text.error()));
    auto manifest = mp::read_manifest(*text);
    if (!manifest)
        failure_helpers::exit_with_error(manifest.error().text);
    auto named = mp::preview_queries(*manifest);
    if (!named) {
        const mp::ManifestError& error = named.error();
        // An error tied to one query is reported with its position as the outer message and the
        // detail as its cause. The index counts from zero, so index 0 is shown as "Query #1".
        if (const auto* invalid = std::get_if<mp::InvalidQuery>(&error))
            failure_helpers::exit_with_error_chain(
                failure_helpers::ErrorChain(
                    fmt::format("Failed to convert Query #{} to PreviewQuery", invalid->index + 1))
                    .caused_by(mp::message(error)));
        failure_helpers::exit_with_error(mp::message(error));
    }

    // Checked after the manifest, so that a manifest error is reported first.
    if (const auto timeout = command.thresholds.query_timeout_ms) {
        // Without the option nothing is checked and the service call receives nullopt. A value of
        // 999 prints the first message and ends with status 1 before any query is sent.
        const char* problem = *timeout < kMinQueryTimeoutMs   ? "Query timeout must be at least 1000 ms"
                              : *timeout > kMaxQueryTimeoutMs ? "Query timeout must not exceed 20000 ms"
                                                              : nullptr;
        if (problem != nullptr) {
            std::fflush(stdout);
            fmt::print(stderr, "{}\n", problem);
            exit_status_1();
        }
    }

    // Splits the named queries in one pass, so that names[i] belongs to queries[i]. The service
    // call takes the queries alone and the analysis takes the names alone, so neither list may be
    // reordered or filtered by itself. The strings are moved out, which leaves `named` spent.
    std::vector<std::string> names;
    std::vector<api::PreviewQuery> queries;
    names.reserve(named->size());
    queries.reserve(named->size());
    for (auto& q : *named) {
        names.push_back(std::move(q.name));
        queries.push_back(std::move(q.query));
    }

    base::log::info(client::kPreviewDisplayTarget, "Benchmarking {} queries...", queries.size());
    auto results = client->run_policy_preview(policy->src, queries, command.thresholds.query_timeout_ms);
    if (!results)
        return std::unexpected(failure(std::move(results.error())));

    const auto analyses = policy_preview::analyze(*results, names, command.thresholds);
    print(
        policy_preview::render_report(analyses, command.thresholds, policy_preview::stdout_terminal_width()));
    // Comes after the report, so that the user sees all queries and not just the first one that
    // regressed.
    for (const auto& a : analyses)
        if (a.regressed())
            exit_status_1();
    return {};
}

} // namespace cli::commands::experimental
