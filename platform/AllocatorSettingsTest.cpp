#include "platform/AllocatorSettings.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>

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

// Once a large block was freed, a block of a megabyte is still mapped on its own (by
// default it would come from the heap and stay resident there after its free).
TEST(AllocatorSettingsTest, ALargeBlockFreedLeavesLaterLargeBlocksMapped) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#endif
  ScopedEnvironment tunables("GLIBC_TUNABLES", std::nullopt);
  ASSERT_TRUE(AllocatorSettings::engine().apply());
  void* large = std::malloc(size_t(8) << 20);
  ASSERT_NE(large, nullptr);
  std::free(large);
  const size_t mappedBefore = mallinfo2().hblks;
  void* block = std::malloc(size_t(1) << 20);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(mallinfo2().hblks, mappedBefore + 1);
  std::free(block);
}

}  // namespace
}  // namespace kavrell
