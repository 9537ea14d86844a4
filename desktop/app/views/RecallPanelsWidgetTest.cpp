/*
 * Runs the recall panels, the volume chooser and the preview panel as a user would, with mouse
 * clicks and key presses on real widgets. The question panels take a callback when they are asked;
 * the tests record its arguments and count or mark its calls, so a missing answer shows as well as
 * a wrong one. The preview tests write actual files into a cache folder of their own and let the
 * panel decide from path and contents which page to show. In each test the parent window is
 * declared before the panel that hangs on it.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextBrowser>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "desktop/app/views/PreviewPanel.h"
#include "desktop/app/views/RepositoryRecallDecisionPanelController.h"
#include "desktop/app/views/RepositoryRecallVolumePanelController.h"
#include "desktop/app/views/VolumeChooserController.h"
#include "desktop/browser/model/ShowcaseItem.h"
#include "desktop/browser/model/ShowcasePlacards.h"
#include "desktop/browser/model/ShowcaseSubject.h"
#include "foundation/WBVolumeInfo.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;

// ---- The replace question ----

struct DecisionRun {
  long answer = 12345;
  bool all = false;
  // Counting the calls catches a question that is answered twice or not at all.
  int calls = 0;
};

TEST(RecallDecisionPanelWidgetTest, ShowsWhatTheQuestionOffersAndAnswersByButton) {
  QMainWindow window;
  struct Case {
    bool allowingAll;
    bool multipleItems;
    bool tickAll;
    const char* press;  // "replace", "skip", "stop", "escape"
    long answer;
    bool all;
  };
  // The rows cover each button and Escape, with the box ticked, unticked and hidden. Stop keeps
  // the tick, as row four shows with true, while Escape counts as a stop.
  const Case cases[] = {
      {true, true, true, "replace", RecallDecisionQuestion::kReplace, true},
      {true, true, true, "skip", RecallDecisionQuestion::kDontReplace, true},
      {true, true, false, "skip", RecallDecisionQuestion::kDontReplace, false},
      {true, false, true, "stop", RecallDecisionQuestion::kStop, true},
      {false, true, false, "escape", RecallDecisionQuestion::kStop, false},
      // One conflict left: the box is hidden and reads as off even when it was ticked.
      {false, false, true, "replace", RecallDecisionQuestion::kReplace, false},
  };
  // One panel serves all the cases, so a tick or a hidden button left by one question would show
  // up in the next.
  RepositoryRecallDecisionPanelController panel(&window);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.press);
    RecallDecisionQuestion question;
    question.itemDisplayName = "Notes";
    question.allowingAll = c.allowingAll;
    question.multipleItems = c.multipleItems;
    DecisionRun run;
    panel.ask(question, QIcon(), [&run](long answer, bool all) {
      run.answer = answer;
      run.all = all;
      ++run.calls;
    });
    EXPECT_EQ(panel.recallReplacePrompt()->text(), QStringLiteral("Replace \"Notes?\""));
    // A widget counts as visible only when its window is shown too, so this also proves that ask()
    // brought the panel up.
    EXPECT_EQ(panel.recallAnswerAllButton()->isVisible(), c.allowingAll);
    EXPECT_FALSE(panel.recallAnswerAllButton()->isChecked());  // each question starts it off
    EXPECT_EQ(panel.recallDontRecallButton()->isVisible(), c.multipleItems);
    EXPECT_TRUE(panel.recallReplaceButton()->isDefault());
    // The box can be ticked by code even while it is hidden; the last case uses that to check that
    // a hidden tick is not reported.
    panel.recallAnswerAllButton()->setChecked(c.tickAll);
    // As a std::string the comparisons below go by contents; on the plain pointers they would
    // compare addresses.
    const std::string press = c.press;
    if (press == "replace") QTest::mouseClick(panel.recallReplaceButton(), Qt::LeftButton);
    if (press == "skip") QTest::mouseClick(panel.recallDontRecallButton(), Qt::LeftButton);
    if (press == "stop") QTest::mouseClick(panel.recallStopButton(), Qt::LeftButton);
    if (press == "escape") QTest::keyClick(&panel, Qt::Key_Escape);
    EXPECT_EQ(run.calls, 1);
    EXPECT_EQ(run.answer, c.answer);
    // The box counts only where it was offered: in the last case it is ticked, but allowingAll is
    // false, so false is expected.
    EXPECT_EQ(run.all, c.all && c.allowingAll);
    EXPECT_FALSE(panel.isVisible());
  }
}

// ---- The recall-or-restore question ----

TEST(RecallVolumePanelWidgetTest, AnswersTheChosenOfTheTwoAndNothingOnCancel) {
  QMainWindow window;
  struct Case {
    bool chooseRestore;
    bool cancel;
    int expected;  // -1: no answer, 1 recall, 0 restore
  };
  for (const Case c : {Case{false, false, 1}, Case{true, false, 0}, Case{true, true, -1}}) {
    // A new panel for each case starts with recall chosen again, which the check before the click
    // relies on.
    RepositoryRecallVolumePanelController panel(&window);
    // The callback writes 1 or 0, so -1 survives only if it was never called.
    int answered = -1;
    panel.presentRecallVolumeDialog("Data", "Stick", [&answered](bool recall) { answered = recall ? 1 : 0; });
    EXPECT_TRUE(panel.recallVolumePrompt()->text().contains(QStringLiteral("Data")));
    EXPECT_TRUE(panel.recallRecallExplanation()->text().contains(QStringLiteral("Stick")));
    EXPECT_TRUE(panel.recallRestoreExplanation()->text().contains(QStringLiteral("Stick")));
    EXPECT_TRUE(panel.recallRecallVolumeButton()->isChecked());
    if (c.chooseRestore) QTest::mouseClick(panel.recallRestoreVolumeButton(), Qt::LeftButton);
    // The two choices exclude each other, so exactly one is checked whether or not restore was
    // clicked.
    EXPECT_NE(panel.recallRecallVolumeButton()->isChecked(), panel.recallRestoreVolumeButton()->isChecked());
    if (c.cancel) {
      // Restore has been chosen by now, and Escape must still give no answer, so answered stays at
      // -1.
      QTest::keyClick(&panel, Qt::Key_Escape);
    } else {
      QTest::mouseClick(panel.continueButton(), Qt::LeftButton);
    }
    EXPECT_EQ(answered, c.expected);
  }
}

// ---- The volume chooser ----

TEST(VolumeChooserWidgetTest, ListsVolumesByNameFollowsChangesAndAnswersTheSelection) {
  // Real volume objects of this machine, renamed by the order they are listed in.
  auto here = WBVolumeInfo::volumeInfoForPath(fs::temp_directory_path().string());
  auto root = WBVolumeInfo::volumeInfoForPath("/");
  std::vector<std::shared_ptr<WBVolumeInfo>> listed = {here};
  QMainWindow window;
  for (bool cancel : {false, true}) {
    // The chooser gets its volumes through a lambda that refers to listed, so a later change to
    // that vector is what it reads the next time it asks.
    VolumeChooserController chooser(&window, [&listed] { return listed; });
    chooser.setMessageText("Restore the contents of volume “Data” to volume:");
    chooser.setButtonLabel("Restore");
    std::shared_ptr<WBVolumeInfo> chosen;
    int calls = 0;
    chooser.beginChooser([&](std::shared_ptr<WBVolumeInfo> volume) {
      chosen = volume;
      ++calls;
    });
    EXPECT_EQ(chooser.confirmButton()->text(), QStringLiteral("Restore"));
    EXPECT_EQ(chooser.volumeList()->count(), 1);
    EXPECT_FALSE(chooser.confirmButton()->isEnabled());  // nothing chosen yet
    chooser.volumeList()->setCurrentRow(0);
    EXPECT_TRUE(chooser.confirmButton()->isEnabled());
    // A volume appears: the list follows, sorted, and the selection stays on its volume.
    listed = {here, root};
    // Changing the vector alone tells the chooser nothing; this call makes it read the volumes
    // again.
    chooser.volumeListChanged();
    ASSERT_EQ(chooser.volumeList()->count(), 2);
    // Not greater, rather than less, because two entries may carry equal names.
    EXPECT_LE(QString::localeAwareCompare(chooser.volumeList()->item(0)->text(), chooser.volumeList()->item(1)->text()),
              0);
    ASSERT_TRUE(chooser.selectedVolume());
    // The selection is checked by path and not by row: sorting can move the volume from row 0 to
    // row 1.
    EXPECT_EQ(chooser.selectedVolume()->path(), here->path());
    if (cancel) {
      QTest::keyClick(&chooser, Qt::Key_Escape);
    } else {
      QTest::mouseClick(chooser.confirmButton(), Qt::LeftButton);
    }
    // Unlike the recall-or-restore panel, the chooser answers on Escape too: once, with a null
    // volume.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(chosen != nullptr, !cancel);
    if (chosen) {
      EXPECT_EQ(chosen->path(), here->path());
    }
    // The second round again expects a single entry at the start, so the added volume is taken
    // out.
    listed = {here};
  }
}

// ---- The preview window ----

class PreviewPanelWidgetTest : public ::testing::Test {
 protected:
  // The process id keeps test runs going on at the same time out of each other's folders, and the
  // removal clears what an earlier process with the same id may have left.
  void SetUp() override {
    folder_ = fs::canonical(fs::temp_directory_path()) / ("preview-panel-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // The items are let go before the folder that holds their files is removed.
    items_.clear();
    fs::remove_all(folder_);
  }

  // An item of the cache, recalled with the given bytes (none: not recalled yet).
  std::shared_ptr<ShowcaseItem> item(const std::string& name, const std::optional<std::string>& bytes,
                                     int64_t size = 0) {
    ShowcaseSubject subject;
    subject.name = name;
    subject.displayName = name;
    subject.likeItemIdentifier = FullyQualifiedIdentifier::make(PlistValue(name));
    subject.aggregateSize = size;
    auto made = ShowcaseItem::make(subject, subject.likeItemIdentifier, {}, ShowcasePlacards::builtInSource());
    // The cache folder is set before url() is asked for the file to write, and the bytes are on
    // disk before the item is marked as recalled.
    made->setCacheFolder(folder_.string(), folder_.string());
    if (bytes) {
      std::ofstream(made->url(), std::ios::binary) << *bytes;
      made->setRecalled(true);
    }
    items_.push_back(made);
    return made;
  }

  // Encodes a small red picture through a file and returns its bytes, so that item() can store
  // them under the item's own name.
  std::string png() {
    QImage image(8, 6, QImage::Format_RGB32);
    image.fill(Qt::red);
    const std::string path = (folder_ / "make.png").string();
    image.save(QString::fromStdString(path), "PNG");
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path folder_;
  PreviewPanel::Items items_;
};

TEST_F(PreviewPanelWidgetTest, ShowsEachKindOfItemAsItsPage) {
  auto picture = item("red.png", png());
  auto notes = item("notes.txt", std::string("first line\nsecond line\n"));
  // The length is given because the bytes contain NULs, which would end a plain literal early: 1 +
  // 4 + 2, hence 7. The literal is split after \x7f because the E that follows is itself a hex
  // digit and would be read as part of the escape.
  auto binary = item("blob.bin", std::string("\x7f" "ELF\0\0\x01", 7), 7);
  auto latin = item("latin.txt", std::string("caf\xe9 au lait"), 12);  // not UTF-8
  auto pending = item("later.txt", std::nullopt, 2'500'000);
  auto folder = item("Folder", std::nullopt);
  // Turned into a container and generated, this item has HTML of its own and shows as a placard,
  // though no bytes were given for it.
  folder->itemIsContainer("Folder", 0);
  folder->generate();
  // The window comes first so that the panel is destroyed before it; in the other order the parent
  // would delete a child that lives on the stack.
  QMainWindow window;
  PreviewPanel panel(&window);
  std::vector<std::string> opened;
  panel.openItem = [&opened](const std::string& path) { opened.push_back(path); };
  panel.setItems({picture, notes, binary, latin, pending, folder});
  // The panel has to be shown before the loop, since isVisible() on the button is false while its
  // window is hidden.
  panel.show();

  struct Case {
    PreviewPanel::Shows shows;
    bool openShown;
  };
  // The rows follow the order of the items. The binary is refused as text for its NUL bytes and
  // the Latin-1 file for its encoding, so both offer the button; the pending item has no file to
  // open and does not.
  const Case cases[] = {{PreviewPanel::Shows::Image, false}, {PreviewPanel::Shows::Text, false},
                        {PreviewPanel::Shows::Info, true},   {PreviewPanel::Shows::Info, true},
                        {PreviewPanel::Shows::Info, false},  {PreviewPanel::Shows::Placard, false}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    panel.setCurrentIndex(i);
    EXPECT_EQ(panel.shows(), cases[i].shows);
    EXPECT_EQ(panel.windowTitle().toStdString(), panel.items()[i]->displayName());
    if (cases[i].shows == PreviewPanel::Shows::Info) {
      EXPECT_EQ(panel.openButton()->isVisible(), cases[i].openShown);
      EXPECT_TRUE(panel.infoLabel()->text().contains(QString::fromStdString(panel.items()[i]->displayName())));
    }
  }
  // The size of an item not yet recalled; once recalled, its contents.
  panel.setCurrentIndex(4);
  // 2,500,000 bytes are about 2.38 MiB, and the item's name holds no digit, so a match on "2." can
  // only come from the size.
  EXPECT_TRUE(panel.infoLabel()->text().contains(QStringLiteral("2.")));
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // refresh reads it.
  std::ofstream(pending->url()) << "arrived";
  pending->setRecalled(true);
  // Marking the item as recalled does not redraw the panel; the refresh takes it from the info
  // page to its text.
  panel.refreshCurrentPreviewItem();
  EXPECT_EQ(panel.shows(), PreviewPanel::Shows::Text);
  EXPECT_EQ(panel.textView()->toPlainText(), QStringLiteral("arrived"));

  panel.setCurrentIndex(2);
  QTest::mouseClick(panel.openButton(), Qt::LeftButton);
  EXPECT_EQ(opened, std::vector<std::string>{binary->url()});

  // A placard fetches and follows nothing.
  panel.setCurrentIndex(5);
  EXPECT_FALSE(panel.placardView()->openLinks());
  EXPECT_FALSE(panel.placardView()->openExternalLinks());
  EXPECT_FALSE(panel.placardView()->loadResource(QTextDocument::ImageResource, QUrl("file:///etc/hostname")).isValid());
  EXPECT_FALSE(panel.placardView()->loadResource(QTextDocument::ImageResource, QUrl("http://example.invalid/x.png")).isValid());
}

TEST_F(PreviewPanelWidgetTest, TextShowsOnlyItsFirstMebibyte) {
  std::string big;
  // Lines of 80 bytes are added until the text passes the limit by at least 100. Offset 1,048,575
  // falls on column 15 of its line, so the two bytes put in below replace letters and no line
  // break.
  while (big.size() < size_t(PreviewPanel::kTextLimit) + 100) {
    big.append(79, 'a');
    big.push_back('\n');
  }
  // A two-byte character cut by the limit is no reason to give up the text.
  big[PreviewPanel::kTextLimit - 1] = char(0xc3);
  // The bytes c3 a9 form one character; the first is the last byte read and the second is the
  // first one left out.
  big[PreviewPanel::kTextLimit] = char(0xa9);
  auto text = item("big.txt", big);
  QMainWindow window;
  PreviewPanel panel(&window);
  panel.setItems({text});
  EXPECT_EQ(panel.shows(), PreviewPanel::Shows::Text);
  // 1,048,576 bytes are read, each a character of its own except the last, which is half of one
  // and is dropped: 1,048,575 remain.
  EXPECT_EQ(panel.textView()->toPlainText().size(), PreviewPanel::kTextLimit - 1);
}

TEST_F(PreviewPanelWidgetTest, ArrowsStepEscapeAndSpaceClose) {
  // Each file holds the first letter of its name, which lets the loop below check the text shown
  // against the item's name.
  auto a = item("a.txt", std::string("a"));
  auto b = item("b.txt", std::string("b"));
  auto c = item("c.txt", std::string("c"));
  QMainWindow window;
  PreviewPanel panel(&window);
  int closed = 0;
  panel.closed = [&closed] { ++closed; };
  panel.setItems({a, b, c});
  struct Step {
    Qt::Key key;
    size_t index;
  };
  // Left at index 0 and Right at index 2 leave the index where it is, so the steps test both ends
  // as well as the moves between them.
  const Step steps[] = {{Qt::Key_Left, 0}, {Qt::Key_Right, 1}, {Qt::Key_Down, 2}, {Qt::Key_Right, 2},
                        {Qt::Key_Up, 1},   {Qt::Key_Left, 0}};
  panel.show();
  for (const Step& step : steps) {
    QTest::keyClick(&panel, step.key);
    EXPECT_EQ(panel.currentIndex(), step.index) << step.key;
    EXPECT_EQ(panel.textView()->toPlainText().toStdString(), panel.items()[step.index]->displayName().substr(0, 1));
  }
  // New items keep the current one when it is among them.
  panel.setCurrentIndex(2);
  // The current item c moves from index 2 to index 1 and stays current; with the list {a} it is
  // gone, and the index falls back to 0.
  panel.setItems({b, c});
  EXPECT_EQ(panel.currentIndex(), 1u);
  panel.setItems({a});
  EXPECT_EQ(panel.currentIndex(), 0u);

  // Showing the panel a second time works because closing hides it and does not delete it.
  for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Space}) {
    panel.show();
    QTest::keyClick(&panel, key);
    EXPECT_FALSE(panel.isVisible()) << key;
  }
  // One call for each key, so neither way of closing reports twice.
  EXPECT_EQ(closed, 2);
}

}  // namespace
}  // namespace kavrell
