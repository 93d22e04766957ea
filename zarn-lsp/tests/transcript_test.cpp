// Recorded sessions: the framed messages a client sends and the exact frames the server answers.
//
// A transcript file holds steps. A step is one or more input lines, then the messages the server sends
// while it handles that input:
//   > {json}        a client message, framed with its Content-Length by the harness
//   >> text         raw input bytes, with \r, \n, \t, \\ and \xHH escapes (framing faults)
//   < {json}        one frame expected from the server, compared byte for byte with its header
// Lines starting with # and blank lines are comments. With VEK_LSP_RECORD=1 the "<" lines are written
// from the server's actual output (review the diff before committing it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zarn_lsp/framing.hpp"
#include "zarn_lsp/server.hpp"

namespace {

constexpr const char* kUuid = "6f1c1d8e-2b7a-4c5e-9d3f-0a1b2c3d4e5f";

struct Step {
    std::vector<std::string> input_lines;
    std::string input;
    std::vector<std::string> expected;
    int line = 0;
};

std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'r')
            out += '\r';
        else if (c == 'n')
            out += '\n';
        else if (c == 't')
            out += '\t';
        else if (c == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

std::vector<Step> parse(const std::string& text) {
    std::vector<Step> steps;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    bool reading_output = true;
    while (std::getline(in, line)) {
        ++number;
        if (line.starts_with(">")) {
            if (reading_output) {
                steps.emplace_back();
                steps.back().line = number;
                reading_output = false;
            }
            steps.back().input_lines.push_back(line);
            if (line.starts_with(">> "))
                steps.back().input += unescape(line.substr(3));
            else
                steps.back().input += zarn_lsp::framing::frame(line.substr(2));
        } else if (line.starts_with("< ")) {
            if (!steps.empty())
                steps.back().expected.push_back(line.substr(2));
            reading_output = true;
        } else {
            reading_output = true;
        }
    }
    return steps;
}

// Serves each step's input in turn and notes how many frames had been sent when the next step began:
// the server reads again only after everything it had read is handled.
class StepSource final : public zarn_lsp::framing::ByteSource {
public:
    StepSource(const std::vector<Step>& steps, const std::vector<std::string>& sent)
        : steps_(steps), sent_(sent) {}
    long read(char* buffer, std::size_t size) override {
        while (step_ < steps_.size() && at_ == steps_[step_].input.size()) {
            ++step_;
            at_ = 0;
        }
        if (step_ >= steps_.size())
            return 0;
        if (at_ == 0 && boundaries.size() == step_)
            boundaries.push_back(sent_.size());
        const std::string& input = steps_[step_].input;
        const std::size_t n = std::min(size, input.size() - at_);
        std::copy_n(input.data() + at_, n, buffer);
        at_ += n;
        return static_cast<long>(n);
    }
    // boundaries[k]: frames sent before step k began.
    std::vector<std::size_t> boundaries;

private:
    const std::vector<Step>& steps_;
    const std::vector<std::string>& sent_;
    std::size_t step_ = 0;
    std::size_t at_ = 0;
};

class Recorder final : public zarn_lsp::LspSender {
public:
    void send(zarn_lsp::LspMessage message) override { frames.push_back(zarn_lsp::to_json(message)); }
    std::vector<std::string> frames;
};

void run_transcript(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream buffer;
    buffer << file.rdbuf();
    const std::string text = buffer.str();
    const auto steps = parse(text);
    Recorder recorder;
    StepSource source(steps, recorder.frames);
    zarn_lsp::run_language_server(source, recorder, kUuid);
    auto bounds = source.boundaries;
    while (bounds.size() < steps.size() + 1)
        bounds.push_back(recorder.frames.size());

    auto output_of = [&](std::size_t k) {
        return std::vector<std::string>(recorder.frames.begin() + static_cast<long>(bounds[k]),
                                        recorder.frames.begin() + static_cast<long>(bounds[k + 1]));
    };

    if (std::getenv("VEK_LSP_RECORD")) {
        std::istringstream in(text);
        std::ostringstream out;
        std::string line;
        std::size_t k = 0;
        bool in_step = false;
        auto flush = [&] {
            if (in_step) {
                for (const auto& frame : output_of(k))
                    out << "< " << frame << "\n";
                ++k;
                in_step = false;
            }
        };
        while (std::getline(in, line)) {
            if (line.starts_with(">")) {
                in_step = true;
                out << line << "\n";
            } else if (line.starts_with("< ")) {
                continue;
            } else {
                flush();
                out << line << "\n";
            }
        }
        flush();
        std::ofstream(path) << out.str();
        return;
    }

    for (std::size_t k = 0; k < steps.size(); ++k) {
        const auto actual = output_of(k);
        const auto& want = steps[k].expected;
        for (std::size_t i = 0; i < std::max(actual.size(), want.size()); ++i) {
            const std::string a = i < actual.size() ? zarn_lsp::framing::frame(actual[i]) : "(nothing)";
            const std::string w = i < want.size() ? zarn_lsp::framing::frame(want[i]) : "(nothing)";
            EXPECT_EQ(a, w) << path.filename() << ": step at line " << steps[k].line << ", frame " << i + 1;
        }
    }
}

class Transcript : public testing::TestWithParam<std::string> {};

TEST_P(Transcript, MatchesRecording) {
    run_transcript(std::filesystem::path(VEK_SOURCE_DIR) / "zarn-lsp/tests/transcripts" / GetParam());
}

std::vector<std::string> transcripts() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(VEK_SOURCE_DIR) /
                                                                 "zarn-lsp/tests/transcripts"))
        if (entry.path().extension() == ".txt")
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

INSTANTIATE_TEST_SUITE_P(Lsp, Transcript, testing::ValuesIn(transcripts()), [](const auto& info) {
    std::string name = info.param.substr(0, info.param.size() - 4);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
});

} // namespace
