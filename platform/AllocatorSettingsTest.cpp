#include "platform/AllocatorSettings.h"

#include <gtest/gtest.h>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

// Only a malloc tunable in the environment makes the program leave its allocator alone.
TEST(AllocatorSettingsTest, EnvironmentDecidesOnlyWhenItNamesAMallocTunable) {
  struct Case {
    const char* tunables;
    bool left;
  };
  const Case cases[] = {
      {nullptr, false},
      {"", false},
      {"glibc.pthread.rseq=0", false},
      {"glibc.malloc.arena_max=2", true},
      {"glibc.pthread.rseq=0:glibc.malloc.trim_threshold=131072", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllocatorSettings::leftToEnvironment(c.tunables), c.left) << (c.tunables ? c.tunables : "(unset)");
  }
}

TEST(AllocatorSettingsTest, ApplyAnswersWhetherTheProgramSetTheAllocator) {
  {
    ScopedEnvironment tunables("GLIBC_TUNABLES", std::string("glibc.malloc.arena_max=4"));
    EXPECT_FALSE(AllocatorSettings::engine().apply());
  }
  ScopedEnvironment tunables("GLIBC_TUNABLES", std::nullopt);
  EXPECT_TRUE(AllocatorSettings::engine().apply());
}

}  // namespace
}  // namespace kavrell
