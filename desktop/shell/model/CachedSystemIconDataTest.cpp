// The client's generic icon buffers and the kept-buffer lookup, alone and from two
// threads at once.
#include "desktop/shell/model/CachedSystemIconData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "catalog/metadata/IconFormat.h"
#include "desktop/shell/model/DrawnIconSource.h"
#include "desktop/shell/model/GenericIconBuffers.h"
#include "desktop/shell/model/SystemOutlinedIconBuffer.h"

namespace kavrell {
namespace {

TEST(CachedSystemIconDataTest, GenericBuffersByNumberAndType) {
  const struct {
    uint32_t number;
    const char* type;
    bool outlined;
  } table[] = {{0xFFFFFF01, "fldr", false}, {0xFFFFFF02, "docu", false}, {0xFFFFFF03, "root", false},
               {0xFFFFFF04, "hdsk", false}, {0xFFFFFF05, "unfs", false}, {0xFFFFFF06, "fldr", true},
               {0xFFFFFF07, "docu", true},  {0xFFFFFF08, "hdsk", true}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.type);
    auto buffer = GenericIconBufferForNumber(row.number);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(IconTypeName(buffer->type()), row.type);
    EXPECT_EQ(GenericIconTypeForNumber(row.number), buffer->type());
    EXPECT_EQ(dynamic_cast<SystemOutlinedIconBuffer*>(buffer.get()) != nullptr, row.outlined);
    // A type answers its plain buffer.
    auto plain = GenericIconBufferForType(buffer->type());
    EXPECT_EQ(plain->type(), buffer->type());
    EXPECT_EQ(dynamic_cast<SystemOutlinedIconBuffer*>(plain.get()), nullptr);
    if (!row.outlined) {
      EXPECT_EQ(plain, buffer);
    }
  }
  EXPECT_FALSE(GenericIconBufferForNumber(0xFFFFFF00));
  EXPECT_FALSE(GenericIconBufferForNumber(0xFFFFFF09));
  EXPECT_FALSE(GenericIconBufferForType(FourCharCode("abcd")));
}

TEST(CachedSystemIconDataTest, AnswersTheDataOfTheTypeAskedFor) {
  SystemIconDataCache cache;
  for (uint32_t type : {kGenericFolderIconType, kGenericDocumentIconType, kGenericFolderIconType}) {
    const auto data = cache.dataFor(type, 1);
    EXPECT_EQ(data, GenericIconBufferForType(type)->dataForSize(1));
    EXPECT_EQ(*data, *DrawnIconSource().iconForType(type, 32));
  }
  // A type without a generic buffer gets a plain one of its own: transparent here.
  EXPECT_EQ(*cache.dataFor(FourCharCode("abcd"), 0), std::vector<uint8_t>(1024, 0));
  EXPECT_EQ(*CachedSystemIconData(kComputerIconType, 3), *GenericIconBufferForType(kComputerIconType)->dataForSize(3));
}

TEST(CachedSystemIconDataTest, ThreadsAtOnceEachGetTheirOwnType) {
  // Each thread switches the kept buffer to its type on every call; without the lookup
  // and the data request under one lock, a call answers another thread's icon.
  const uint32_t types[] = {kGenericFolderIconType, kGenericHardDiskIconType, kGenericDocumentIconType,
                            kComputerIconType};
  constexpr int kThreads = 4;
  IconData expected[kThreads][kIconSizeCount];
  for (int t = 0; t < kThreads; ++t)
    for (unsigned index = 0; index < kIconSizeCount; ++index)
      expected[t][index] = GenericIconBufferForType(types[t])->dataForSize(index);
  std::atomic<int> wrong{0};
  std::atomic<int> ready{0};
  auto run = [&](int t) {
    ++ready;
    while (ready < kThreads) std::this_thread::yield();
    for (int i = 0; i < 200000; ++i) {
      const unsigned index = unsigned(i) % kIconSizeCount;
      if (CachedSystemIconData(types[t], index) != expected[t][index]) ++wrong;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(run, t);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace kavrell
