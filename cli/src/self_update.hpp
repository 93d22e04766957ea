#pragma once

namespace cli::self_update {

// Announces a newer release through the log (WARN, target "cli"). Never fails
// and never changes the outcome of the invocation.
void check();

} // namespace cli::self_update
