/*
 * Checks that a value can be stored, read and removed, then that a broken preference file reads as
 * empty and is left byte for byte as it was by a later write.
 */
#include "monitor/model/MonitorValueStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/testing/TestSupport.h"
#include "monitor/model/testing/MonitorValuesFixture.h"

namespace kavrell {
namespace {

TEST(MonitorValueStoreTest, ValuesLiveInTheMonitorsDomainAndADamagedFileReadsAsNone) {
  {
    testing::MonitorValuesFixture values;
    EXPECT_TRUE(values.values()->setValue(PlistValue(3), "KLSomething"));
    EXPECT_EQ(values.values()->valueForKey("KLSomething"), PlistValue(3));
    EXPECT_TRUE(values.values()->setValue(PlistValue(), "KLSomething"));
    EXPECT_TRUE(values.values()->valueForKey("KLSomething").isNone());
  }
  testing::MonitorValuesFixture damaged;
  const std::string file = damaged.folder() + "/user/Preferences/com.kavrell.monitor.plist";
  std::filesystem::create_directories(damaged.folder() + "/user/Preferences");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // first read.
  std::ofstream(file) << "<plist><dict><key>unfinished";
  // Capturing starts before the read, so that the complaint about the file is caught.
  kavrell::testing::SharedCaptureLogr log;
  EXPECT_TRUE(damaged.values()->valueForKey("KLLocalNotifications").isNone());
  damaged.values()->setValue(PlistValue(true), "KLLocalNotifications");
  // Gives a pending write its chance to show before the file is compared.
  damaged.preferences().synchronize();
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<plist><dict><key>unfinished");
  EXPECT_FALSE(log.logger()->text().empty());
}

}  // namespace
}  // namespace kavrell
