#include "self_update.hpp"

namespace cli::self_update {

// Nothing to do until the program can fetch the latest version from the
// download host.
void check() {}

} // namespace cli::self_update
