// Every process of this test program gives up the name of the MongoDB driver's statistics segment at
// once, as vek-cloud does at start-up. The children of the death tests end through the fatal path's
// immediate exit and would otherwise leave /dev/shm/mongoc-<pid> behind; a later vek-cloud given the same
// process id would then print a warning on standard error, which the tests compare.

#include <reconcile/mongodb.hpp>

namespace {

const bool released = (reconcile::mongodb::release_driver_statistics_name(), true);

} // namespace
