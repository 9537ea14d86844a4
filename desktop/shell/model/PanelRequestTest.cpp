/*
 * Checks how PanelRequest turns a presenter's answers into final paths and responses, and on which
 * thread they arrive. The fixture installs a scripted presenter for each test and removes it
 * afterwards, because the presenter is shared by the whole process. Modal runs cover the path
 * rules for open and save panels, a worker thread covers the sheet, and a last test outside the
 * fixture covers the default presenter.
 */
#include "desktop/shell/model/PanelRequest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "desktop/shell/model/testing/ScriptedPanelPresenter.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

class PanelRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { setPanelPresenter(presenter); }
  void TearDown() override { setPanelPresenter(nullptr); }
  std::shared_ptr<testing::ScriptedPanelPresenter> presenter = std::make_shared<testing::ScriptedPanelPresenter>();
};

TEST_F(PanelRequestTest, OpenPanelAnswersAbsolutePathsOfAdmittedItems) {
  PanelRequest panel = PanelRequest::openPanel();
  panel.title = "Repair Archive";
  panel.prompt = "Repair";
  panel.allowedFileTypes = {"varnia"};
  panel.allowsMultipleSelection = true;
  // The second path is relative and ends in a slash, so finish has to prepend the working folder
  // and strip the slash. The text file is turned away by the presenter, as finish itself filters
  // no types.
  presenter->answerWithPaths({"/a/one.varnia", "rel/two.varnia/", "/a/notes.txt"});
  ASSERT_EQ(panel.runModal(), kPanelOKResponse);
  auto cwd = std::filesystem::current_path();
  EXPECT_EQ(panel.paths, (std::vector<std::string>{"/a/one.varnia", (cwd / "rel/two.varnia").string()}));
  EXPECT_EQ(presenter->refusedPaths(), std::vector<std::string>{"/a/notes.txt"});
  ASSERT_EQ(presenter->shown().size(), 1u);
  EXPECT_EQ(presenter->shown()[0].prompt, "Repair");
}

TEST_F(PanelRequestTest, CancelsWhenNothingAdmissibleWasChosen) {
  struct Case {
    const char* name;
    std::function<void(testing::ScriptedPanelPresenter&)> script;
  } cases[] = {
      {"cancelled", [](auto& p) { p.answerCancel(); }},
      {"no answer left", [](auto&) {}},
      {"delegate refuses", [](auto& p) { p.answerWithPaths({"/x/refused"}); }},
      {"empty choice", [](auto& p) { p.answerWithPaths({}); }},
  };
  for (const auto& c : cases) {
    // A fresh request for each case keeps paths from an earlier one out of the check.
    PanelRequest panel;
    panel.canChooseDirectories = true;
    panel.shouldEnablePath = [](const std::string& p) { return p != "/x/refused"; };
    c.script(*presenter);
    EXPECT_EQ(panel.runModal(), kPanelCancelResponse) << c.name;
    EXPECT_TRUE(panel.paths.empty()) << c.name;
  }
}

TEST_F(PanelRequestTest, SavePanelKeepsOneNameWithItsType) {
  struct Case {
    std::string chosen, expected;
  } cases[] = {{"/b/Home", "/b/Home.varnia"}, {"/b/Home.varnia", "/b/Home.varnia"}, {"/b/Home.txt", "/b/Home.txt.varnia"}};
  for (const auto& c : cases) {
    PanelRequest panel = PanelRequest::savePanel();
    panel.allowedFileTypes = {"varnia"};
    // The second path is there to be dropped: a save panel keeps only the first.
    presenter->answerWithPaths({c.chosen, "/b/second"});
    ASSERT_EQ(panel.runModal(), kPanelOKResponse);
    EXPECT_EQ(panel.paths, std::vector<std::string>{c.expected});
  }
}

TEST_F(PanelRequestTest, SheetsFromAnotherThreadEndOnTheMainThread) {
  int marker = 0;
  presenter->answerWithPaths({"/c/folder"});
  std::atomic<bool> done{false};
  std::string chosen;
  bool onMain = false;
  std::thread worker([&] {
    // This request is gone once the worker ends, before the sheet is sure to have run; the queued
    // copy is what gets presented.
    PanelRequest panel;
    panel.canChooseFiles = false;
    panel.canChooseDirectories = true;
    panel.beginSheet(&marker, [&](long response, const PanelRequest& p) {
      onMain = isMainThread();
      if (response == kPanelOKResponse) chosen = p.path();
      // Set last, so the waiting loop ends only after the other results are written.
      done = true;
    });
  });
  worker.join();
  while (!done) drainMainQueue();
  EXPECT_TRUE(onMain);
  EXPECT_EQ(chosen, "/c/folder");
  EXPECT_EQ(presenter->sheetWindows(), std::vector<AlertWindow>{&marker});
}

// Stays outside the fixture, which would install a scripted presenter.
TEST(PanelRequestWithoutPresenter, IsCancelled) {
  setPanelPresenter(nullptr);
  PanelRequest panel;
  // Starts at a value that is no panel response, so the check below also proves that the handler
  // ran, without the main queue being drained.
  long sheetResponse = -1;
  panel.begin([&](long response, const PanelRequest&) { sheetResponse = response; });
  EXPECT_EQ(panel.runModal(), kPanelCancelResponse);
  EXPECT_EQ(sheetResponse, kPanelCancelResponse);
}

}  // namespace
}  // namespace kavrell
