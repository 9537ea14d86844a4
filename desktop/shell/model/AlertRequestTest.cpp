/*
 * Checks button numbering, a modal run started on a worker thread, and the answers given without a
 * presenter. The fixture installs a fresh scripted presenter for each test and puts the logging
 * one back afterwards.
 */
#include "desktop/shell/model/AlertRequest.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

class AlertRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { setAlertPresenter(presenter); }
  void TearDown() override { setAlertPresenter(nullptr); }
  std::shared_ptr<testing::ScriptedAlertPresenter> presenter = std::make_shared<testing::ScriptedAlertPresenter>();
};

TEST_F(AlertRequestTest, ButtonsAnswerTheirPositionOrTheirOwnNumber) {
  AlertRequest alert;
  // The responses are 1000, 1001 and 4, so the scripted "Continue" answers 1001.
  alert.addButton("Authorize…").addButton("Continue").addButton("Repair", 4);
  presenter->answerWithButton("Continue", true);
  presenter->answerWithButton("Repair");
  // A title that matches no button answers the first one, 1000, and is recorded as unmatched.
  presenter->answerWithButton("No such button");
  EXPECT_EQ(alert.runModal(), kAlertSecondButtonReturn);
  EXPECT_TRUE(alert.suppressionChecked);
  EXPECT_EQ(alert.runModal(), 4);
  EXPECT_EQ(alert.runModal(), kAlertFirstButtonReturn);
  EXPECT_EQ(presenter->unmatchedTitles(), std::vector<std::string>{"No such button"});
  ASSERT_EQ(presenter->shown().size(), 3u);
}

TEST_F(AlertRequestTest, ModalRunFromAnotherThreadHappensOnTheMainThread) {
  AlertRequest alert;
  alert.messageText = "Kavrell Authorization";
  alert.addButton("OK");
  long response = 0;
  // The worker waits inside runModal until this thread drains the main queue, so joining it first
  // would hang.
  std::thread worker([&] { response = alert.runModal(); });
  while (response == 0) drainMainQueue();
  worker.join();
  EXPECT_EQ(response, kAlertFirstButtonReturn);
  EXPECT_EQ(presenter->shown().at(0).messageText, "Kavrell Authorization");
}

TEST(AlertRequestWithoutPresenter, AnswersTheFirstButton) {
  setAlertPresenter(nullptr);
  AlertRequest alert;
  // "Hide" answers its own number, 7, and the logging presenter picks it because it is first.
  alert.addButton("Hide", 7).addButton("Leave in Dock");
  long sheetResponse = 0;
  alert.beginSheet(nullptr, [&](long response) { sheetResponse = response; });
  EXPECT_EQ(alert.runModal(), 7);
  EXPECT_EQ(sheetResponse, 7);
}

}  // namespace
}  // namespace kavrell
