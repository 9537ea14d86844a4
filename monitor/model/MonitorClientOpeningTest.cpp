#include "monitor/model/MonitorClientOpening.h"

#include <gtest/gtest.h>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"

namespace kavrell {
namespace {

TEST(MonitorClientOpeningTest, ArchivesAndLogLinesGoToTheClientAndAFailedStartIsAWarning) {
  std::vector<std::vector<std::string>> started;
  bool fail = false;
  // Captures by reference, so setting fail later changes the launcher already inside opening.
  // Recording the arguments instead of the request also checks how ClientOpener spells it.
  MonitorClientOpening opening("/home/u/Library/Logs/Kavrell/Kavrell.log", [&](const ClientOpener::Request& request) {
    if (fail) throw KLException(KLException::Process, "failed to launch");
    started.push_back(ClientOpener::arguments(request));
    return pid_t(1);
  });
  opening.openRepository("/archives/Home.varnia", MonitorClientOpening::kReindexAction);
  opening.viewLogLine("1234.5");
  // Must stop the test on a wrong count, since the next lines index both entries.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0], (std::vector<std::string>{"--action", "4", "/archives/Home.varnia"}));
  EXPECT_EQ(started[1], (std::vector<std::string>{"--line", "1234.5", "/home/u/Library/Logs/Kavrell/Kavrell.log"}));

  // Has to exist before the failing calls, whose log lines it collects.
  kavrell::testing::SharedCaptureLogr log;
  fail = true;
  opening.openRepository("/archives/Home.varnia", MonitorClientOpening::kRepairAction);
  opening.viewLogLine("99.1");
  const std::string text = log.logger()->text();
  EXPECT_NE(text.find("Could not open archive /archives/Home.varnia in the client"), std::string::npos) << text;
  EXPECT_NE(text.find("Could not show log line 99.1 in the client"), std::string::npos) << text;
}

}  // namespace
}  // namespace kavrell
