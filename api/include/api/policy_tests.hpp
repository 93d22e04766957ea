// The service's answer to a policy test run: `api::policy_tests::PolicyTestResult` and
// `api::TestSummary`, declared with the other service results.
#pragma once

#include "api/results.hpp"
