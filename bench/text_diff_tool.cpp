// The preview's line diff on two files, printed in the unified form: the diff alone, without the
// command around it, for bench/policy_diff.sh. Usage: text_diff_tool OLD NEW
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "text_diff/line_diff.hpp"
#include "text_diff/render.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: text_diff_tool OLD NEW\n", stderr);
        return 2;
    }
    auto read = [](const char* path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string old_text = read(argv[1]);
    const std::string new_text = read(argv[2]);
    const std::string out = cli::text_diff::unified(cli::text_diff::LineDiff(old_text, new_text));
    std::fwrite(out.data(), 1, out.size(), stdout);
    return out.empty() ? 0 : 1;
}
