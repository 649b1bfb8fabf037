#include "platform/machine.hpp"

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

// The tests run on x86-64 machines (natively or under Wine): both systems must name it alike.
TEST(Machine, NamesTheArchitectureAsLinuxDoesAndCountsProcessors) {
#if defined(__x86_64__)
  EXPECT_EQ(machine_architecture(), "x86_64");
#else
  EXPECT_FALSE(machine_architecture().empty());
#endif
  EXPECT_GE(online_processor_count(), 1);
}

}  // namespace
}  // namespace qel::platform
