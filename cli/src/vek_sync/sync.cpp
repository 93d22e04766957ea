/*
 * Syncs fact types one after another: it begins a diff, writes the rows of the source to a
 * compressed file, then sends that file directly or through a presigned upload. A failure of one
 * fact type is stored in the sorted result map beside the successes, so the loop goes on to the
 * next; a refused configuration or a failed connection stops the run before the loop. The map is
 * then printed as JSON lines, or as a JSON array followed by log lines, and the stored failures
 * are joined into one error text for the caller.
 */
#include "vek_sync/sync.hpp"

#include <fmt/core.h>

#include "api/json.hpp"
#include "base/log.hpp"
#include "reconcile/fact_file.hpp"
#include "reconcile/streams.hpp"
#include "vek_sync/low.hpp"

namespace cli::vek_sync {

namespace df = api::types::diff_facts;
using client::ClientError;
using failure_helpers::ErrorChain;

namespace {

// Log targets: the first for the outcome of each fact type, the second for the progress of a
// direct send, the third for messages about the whole run.
constexpr std::string_view kSyncTarget = "cli::vek_sync";
constexpr std::string_view kClientSyncTarget = "cli::client::vek_sync";
constexpr std::string_view kCommandsTarget = "cli::commands";

// Merges several lambdas into one visitor for std::visit; the guide below lets the compiler deduce
// the lambda types from the braces.
template <class... Ts> struct overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> overloaded(Ts...) -> overloaded<Ts...>;

// The generic lambda compiles only while each alternative of the config has a `facts` member with
// a size.
std::size_t fact_type_count(const data_bindings::DataBindingConfig& config) {
    return std::visit([](const auto& c) { return c.facts.size(); }, config.value);
}

// Reads the fact type's rows into a new compressed file.
std::expected<reconcile::FactFile, ClientError> write_fact_file(reconcile::FactStream& stream) {
    auto file = reconcile::FactFile::create();
    if (!file)
        return std::unexpected(ClientError::encode(ErrorChain(file.error())));
    reconcile::Row row;
    for (;;) {
        // The answer has three cases: an error, false at the end of the rows, or true with `row`
        // filled in.
        auto more = stream.rows->next(row);
        if (!more) {
            // A query timeout keeps its own error kind and its limit; other database errors are
            // reduced to their debug text.
            const auto& e = more.error();
            if (auto* t = std::get_if<reconcile::error::ReconcileError::QueryTimeout>(&e.value()))
                return std::unexpected(ClientError::query_timeout(t->limit));
            return std::unexpected(ClientError::database(reconcile::error::debug_string(e)));
        }
        if (!*more)
            break;
        if (auto w = file->append(row); !w)
            return std::unexpected(ClientError::encode(ErrorChain(w.error())));
    }
    stream.rows.reset(); // the source is done: release it before the service is awaited
    // The file is handed on after finish has succeeded; a failure here is reported as an encoding
    // error, like one from append.
    if (auto f = file->finish(); !f)
        return std::unexpected(ClientError::encode(ErrorChain(f.error())));
    return std::move(*file);
}

// Sends the file, then polls: Done ends the loop with the outcome, Pending gives a key to ask
// again with after a sleep. The first send and every later post land in the same `status`, so one
// check at the top of the loop covers the errors of both.
FactTypeResult direct_way(const client::SyncTransport& sync, const api::types::VariableFact& fact_type,
                          const reconcile::FactFile& file, std::uint64_t size, const SyncOptions& options) {
    // Taken before the send, so the time handed to the sleep and to complete includes the upload
    // as well as the waiting.
    const auto start = std::chrono::steady_clock::now();
    const std::string shown = api::types::to_fact(fact_type).to_string();
    if (options.perform_updates)
        base::log::info(kClientSyncTarget, "Updating facts for: {}...", shown);
    else
        base::log::debug(kClientSyncTarget, "Comparing facts for: {}...", shown);
    auto status = client::send_diff_facts(sync, fact_type, file.path(), size, options.perform_updates);
    for (;;) {
        if (!status)
            return std::unexpected(std::move(status.error()));
        auto outcome = client::get_diff_facts_status(std::move(*status));
        if (!outcome)
            return std::unexpected(std::move(outcome.error()));
        if (auto* done = std::get_if<client::DiffStatusOutcome::Done>(&outcome->value))
            return client::complete(std::move(done->diff), options.summarized_output, start);
        // The key is copied out because `outcome` ends with this pass of the loop.
        const std::string key = std::get<client::DiffStatusOutcome::Pending>(outcome->value).key;
        if (auto slept = client::sleep_with_log(sync, start, options.timeout, sync.poll_interval); !slept)
            return std::unexpected(std::move(slept.error()));
        // The old status was moved from above, so it has to be replaced before the loop reads it
        // again.
        status = client::post_diff_facts_status(sync, key, fact_type, options.perform_updates);
    }
}

// The upload address and the key both come from prepare_diff, which needs the client's current
// consistency offset; without one the fact type fails before anything is uploaded.
FactTypeResult presigned_way(const client::SyncTransport& sync, const api::types::VariableFact& fact_type,
                             const reconcile::FactFile& file, std::uint64_t size,
                             const SyncOptions& options) {
    auto offset = sync.client.consistency_offset().current();
    if (!offset)
        return std::unexpected(ClientError::unhandled("Failed to set low watermark"));
    auto prepared = client::prepare_diff(sync, *offset);
    if (!prepared)
        return std::unexpected(std::move(prepared.error()));
    return client::upload_and_validate(sync, fact_type, file.path(), size, prepared->upload_url,
                                       prepared->key, options.timeout, options.perform_updates,
                                       options.summarized_output);
}

// The rank is the position of the alternative in the variant, so reordering the alternatives there
// changes the order of the results.
int variable_rank(const api::types::Variable& v) {
    return static_cast<int>(v.value.index());
}

// The type and id of a variable, with empty text for what its kind lacks. The views point into
// `v`, which must outlive them.
std::pair<std::string_view, std::string_view> variable_texts(const api::types::Variable& v) {
    return std::visit(overloaded{[](const api::types::Variable::Untyped&) {
                                     return std::pair<std::string_view, std::string_view>{};
                                 },
                                 [](const api::types::Variable::Typed& t) {
                                     return std::pair<std::string_view, std::string_view>{t.type, {}};
                                 },
                                 [](const api::types::Variable::Concrete& c) {
                                     return std::pair<std::string_view, std::string_view>{c.type, c.id};
                                 }},
                      v.value);
}

// Goes through the compact JSON text, so the report shows a fact just as the serializer writes it.
api::json::Tree tree_of(const api::facts::Fact& fact) {
    return api::json::Tree::parse(api::json::to_compact(fact));
}

// The report record of a success.
api::json::Tree success_record(const client::FactTypeOutcome& outcome) {
    api::json::Tree record = api::json::Tree::object();
    // Both branches read the first element, so a successful outcome must hold at least one diff or
    // one stats entry.
    std::visit(overloaded{[&](const df::DiffResponse::Facts& facts) {
                              const auto wire = df::FactsDiffSerde::from(facts.diffs.front());
                              record["fact_type"] = tree_of(wire.fact_type);
                              // The arrays are created before the loops so that a diff with
                              // nothing to add or remove shows an empty array rather than a
                              // missing key.
                              record["add"] = api::json::Tree::array();
                              for (const auto& f : wire.add)
                                  record["add"].push_back(tree_of(f));
                              record["remove"] = api::json::Tree::array();
                              for (const auto& f : wire.remove)
                                  record["remove"].push_back(tree_of(f));
                          },
                          [&](const df::DiffResponse::Counts& counts) {
                              const auto& stats = counts.stats.front();
                              record["fact_type"] = tree_of(stats.fact_type);
                              record["add_count"] = stats.add_count;
                              record["remove_count"] = stats.remove_count;
                          }},
               outcome.diff.value);
    record["elapsed_ms"] = outcome.elapsed_ms;
    return record;
}

// Puts two spaces before each line that has text and leaves blank lines bare: "a\n\nb" becomes "
// a\n\n  b".
std::string indent_lines(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        // After a final newline `start` equals the length of the text; substr accepts that and
        // gives an empty last line, which ends the loop.
        const std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
        if (!line.empty())
            out += "  ";
        out += line;
        if (end == std::string_view::npos)
            break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

// Indents what follows each newline but not the first line, which gets its two spaces from the
// caller's format string: "a\nb" becomes "a\n  b". Unlike indent_lines, it pads blank lines too.
std::string replace_newlines(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += "  ";
    }
    return out;
}

// Flushes after each write, so that a reader of the stream gets a record as soon as it is printed.
void write_out(std::ostream& out, std::string_view text) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
}

} // namespace

// Orders by predicate, then argument by argument: first the kind, then type and id. If all shared
// positions are equal, the shorter list comes first, so one argument sorts before the same one
// followed by a second. Two fact types that tie in everything count as the same map key, so a new
// field that tells them apart must be compared here too.
bool FactTypeOrder::operator()(const api::types::VariableFact& a, const api::types::VariableFact& b) const {
    if (a.predicate != b.predicate)
        return a.predicate < b.predicate;
    const std::size_t n = std::min(a.args.size(), b.args.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int ra = variable_rank(a.args[i]), rb = variable_rank(b.args[i]);
        if (ra != rb)
            return ra < rb;
        const auto ta = variable_texts(a.args[i]), tb = variable_texts(b.args[i]);
        if (ta != tb)
            return ta < tb;
    }
    return a.args.size() < b.args.size();
}

std::expected<SyncResults, std::string> sync_fact_types(const client::SyncTransport& sync,
                                                        const data_bindings::DataBindingConfig& config,
                                                        const SyncOptions& options) {
    const std::size_t count = fact_type_count(config);
    // A saved starting point is consumed by its first use, so it cannot serve a second fact type;
    // the check comes before the database is connected.
    if (options.use_saved_starting_point && count > 1)
        return std::unexpected(fmt::format(
            "Starting point can be manually set for only one fact type at a time, but {} were provided",
            count));
    auto reconcile = reconcile::Reconcile::connect(config, options.query_timeout);
    if (!reconcile)
        return std::unexpected(reconcile.error().to_string());

    SyncResults results;
    for (;;) {
        // The diff is begun before the next stream is opened, and so before its rows are read. An
        // error is held in `begun`, since there is no fact type to file it under yet; on the last
        // pass, with no stream left, it is dropped.
        std::expected<void, ClientError> begun;
        if (options.use_saved_starting_point) {
            if (auto consumed = low::consume_starting_point(sync); !consumed)
                begun = std::unexpected(ClientError::starting_point(consumed.error().to_string()));
        } else {
            begun = client::begin_diff(sync);
        }
        auto stream = reconcile->next_stream();
        if (!stream)
            return results;

        // The lambda turns each early return into the result of this fact type instead of leaving
        // the whole run. It also owns the file, which therefore lives until the send has ended.
        auto result = [&]() -> FactTypeResult {
            auto file = write_fact_file(*stream);
            if (!file)
                return std::unexpected(std::move(file.error()));
            auto size = file->size();
            if (!size)
                return std::unexpected(ClientError::unhandled("Failed to get fact data size"));
            // Checked after the file is written, so a failure to read the source is reported ahead
            // of a failure to begin.
            if (!begun)
                return std::unexpected(std::move(begun.error()));
            // Both values must be below their limits: 999,999 rows in a small file go directly,
            // while 1,000,000 rows take the presigned way whatever the file's size.
            if (*size < kDirectSizeLimit && file->rows() < kDirectFactLimit)
                return direct_way(sync, stream->fact_type, *file, *size, options);
            return presigned_way(sync, stream->fact_type, *file, *size, options);
        }();
        results.insert_or_assign(stream->fact_type, std::move(result));
    }
}

void print_sync_results(const SyncResults& results, std::ostream& out, bool json) {
    if (json) {
        for (const auto& [fact_type, result] : results) {
            if (result) {
                write_out(out, success_record(*result).dump() + "\n");
            } else {
                // A failure record carries the fact type as text, while success_record stores its
                // JSON form; consumers can tell the two apart by the `error` key.
                api::json::Tree record = api::json::Tree::object();
                record["fact_type"] = fact_type.to_string();
                record["error"] = result.error().to_string();
                write_out(out, record.dump() + "\n");
            }
        }
        return;
    }
    // The array holds successes only and is printed even if there are none; failures appear in the
    // log lines below.
    api::json::Tree all = api::json::Tree::array();
    for (const auto& [fact_type, result] : results)
        if (result)
            all.push_back(success_record(*result));
    write_out(out, all.dump(2) + "\n");
    base::log::info(kCommandsTarget, "Result:");
    for (const auto& [fact_type, result] : results) {
        const std::string shown = api::types::to_fact(fact_type).to_string();
        if (!result) {
            base::log::error(kSyncTarget, "{}: Failure\n{}", shown,
                             indent_lines(client::format_error_chain(result.error())));
            continue;
        }
        std::string text;
        bool background = false;
        std::visit(overloaded{[&](const df::DiffResponse::Facts& facts) {
                                  const auto& d = facts.diffs.front();
                                  // Empty add and remove lists are shown as "no changes" instead
                                  // of an empty diff.
                                  text = d.add.empty() && d.remove.empty() ? std::string("no changes")
                                                                           : d.to_string();
                              },
                              [&](const df::DiffResponse::Counts& counts) {
                                  text = counts.stats.front().to_string();
                                  background = counts.background;
                              }},
                   result->diff.value);
        base::log::info(kSyncTarget, "{}: Success ({} ms)\n  {}", shown, result->elapsed_ms,
                        replace_newlines(text));
        if (background)
            base::log::warn(kSyncTarget, "{}", df::kBackgroundUpdateNotice);
    }
}

std::expected<void, std::string> run_sync(const client::SyncTransport& sync,
                                          const data_bindings::DataBindingConfig& config,
                                          const SyncOptions& options, bool json) {
    if (options.perform_updates) {
        base::log::info(kCommandsTarget, "replacing facts...");
    } else {
        base::log::info(kCommandsTarget, "Doing a dry run, facts will not be written");
        base::log::info(kCommandsTarget, "[DRY RUN] diffing facts...");
    }
    // An error here means that no results exist, so nothing is printed.
    auto results = sync_fact_types(sync, config, options);
    if (!results)
        return std::unexpected(std::move(results.error()));
    // Printing comes before the failures are collected, so the successes are reported even when
    // the run returns an error.
    print_sync_results(*results, sync.client.output(), json);
    std::string failed;
    for (const auto& [fact_type, result] : *results)
        if (!result)
            failed += (failed.empty() ? "" : ", ") + fact_type.to_string();
    if (!failed.empty())
        return std::unexpected(fmt::format("ERROR: The following fact types failed to sync: {}", failed));
    return {};
}

} // namespace cli::vek_sync
