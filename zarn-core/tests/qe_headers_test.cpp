// The engine's values stay small. (That every public header compiles on its own is checked by the
// build: each one gets a file of its own.)
#include "zarn_core/qe/cache_key.hpp"
#include "zarn_core/qe/compare.hpp"
#include "zarn_core/qe/goal.hpp"
#include "zarn_core/qe/rc.hpp"
#include "zarn_core/qe/rules.hpp"
#include "zarn_core/qe/signatures.hpp"
#include "zarn_core/qe/static_facts.hpp"
#include "zarn_core/qe/stream.hpp"
#include "zarn_core/qe/val.hpp"

#include <gtest/gtest.h>

TEST(QeHeaders, ValuesStaySmall) {
    EXPECT_EQ(sizeof(zarn_core::qe::Val), 16u);
}
