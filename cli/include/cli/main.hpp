#pragma once

namespace cli {
// The whole program: parses the command line, sets up logging and runs the
// command. Returns the process exit status.
int run_main(int argc, char** argv);
} // namespace cli
