// Reading and statically validating a data-binding configuration of 10,000 fact bindings, against a
// plain parse of the same text by the YAML library alone (every event, nothing kept).
//
//   yaml_events_only: libyaml's parser over the text;
//   read_config:      the lenient reader (both stages: `source`, then the layout);
//   read_and_validate: `from_yaml_for_filter`: read, parse every fact key, the overlap check, every SQL
//                      statement through PostgreSQL's parser and scanner, the `sql_types` and builtin-type
//                      checks.
#include <benchmark/benchmark.h>

#include <yaml.h>

#include <string>

#include "data_bindings/config.hpp"
#include "data_bindings/data_bindings.hpp"

namespace {

std::string make_config(int facts) {
    std::string text = "facts:\n";
    for (int i = 0; i < facts; ++i) {
        text += "  has_role_" + std::to_string(i) + "(User:_, String:admin, Org:_):\n";
        text += "    db: main\n";
        text += "    query: SELECT m.user_id, m.org_id FROM memberships m JOIN orgs o ON o.id = m.org_id "
                "WHERE m.role = 'admin' AND o.deleted_at IS NULL\n";
    }
    text += "sql_types:\n  User: integer\n  Org: bigint\n";
    text += "dbs:\n  main:\n    connection_string: $DATABASE_URL\n    ssl:\n      ca_file: ca.pem\n";
    return text;
}

const std::string& config() {
    static const std::string text = make_config(10000);
    return text;
}

void yaml_events_only(benchmark::State& state) {
    const std::string& text = config();
    for (auto _ : state) {
        yaml_parser_t parser;
        yaml_parser_initialize(&parser);
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
        yaml_event_t event;
        std::size_t events = 0;
        for (;;) {
            if (!yaml_parser_parse(&parser, &event))
                break;
            const bool end = event.type == YAML_STREAM_END_EVENT;
            yaml_event_delete(&event);
            ++events;
            if (end)
                break;
        }
        yaml_parser_delete(&parser);
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_config(benchmark::State& state) {
    const std::string& text = config();
    for (auto _ : state) {
        auto file = data_bindings::config::ConfigFile::from_yaml(text);
        if (!file)
            state.SkipWithError(file.error().to_string().c_str());
        benchmark::DoNotOptimize(file);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_and_validate(benchmark::State& state) {
    const std::string& text = config();
    for (auto _ : state) {
        auto validated = data_bindings::DataBindingConfig::from_yaml_for_filter(text);
        if (!validated)
            state.SkipWithError(validated.error().to_string().c_str());
        benchmark::DoNotOptimize(validated);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(yaml_events_only)->Unit(benchmark::kMillisecond);
BENCHMARK(read_config)->Unit(benchmark::kMillisecond);
BENCHMARK(read_and_validate)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
