// The runtime self-test ("-selftest").
#pragma once

namespace vmod {

int zuv_selftest_run();

}  // namespace vmod
