/*
 * Exercises documents against real archives on disk and checks what reaches the window, the queue
 * of delayed requests, the password prompt and the keychain. The document fixture replaces the
 * outward hooks: the window records its calls by name, delayed requests wait until a test runs
 * them, and alerts go to a scripted presenter. An instruction has to be flagged before the open or
 * the reopen that should pick it up. The instruction table, the alert presenter and the default
 * keychain are shared by the whole process, so set-up puts them in a known state. Tests that hold
 * or damage an archive work on a copy, because the sample is shared.
 */
#include "desktop/app/model/RepositoryDocument.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "desktop/app/model/ClientModelRegistration.h"
#include "desktop/app/model/DocumentSpecialOpening.h"
#include "desktop/app/model/testing/DocumentTestSupport.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/SecurityInfo.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

using testing::DelayedRequests;
using testing::RecordingWindow;

// ---- The table of pending instructions ----

TEST(DocumentSpecialOpeningTest, ALaterFlagReplacesAnEarlierOneAndTakingConsumesIt) {
  // The table is static, so an entry left by another test under the same path would be taken here.
  DocumentSpecialOpening::clearForTesting();
  DocumentSpecialOpening::flagSpecialOpenForPath("/a/x.varnia", kSpecialOpenSearch, PlistValue("first"));
  DocumentSpecialOpening::flagSpecialOpenForPath("/a/x.varnia", kSpecialOpenReindex);
  auto taken = DocumentSpecialOpening::specialOpeningInstructionsForPath("/a/x.varnia");
  ASSERT_TRUE(taken);
  // The later flag replaces the whole entry, parameters included: the text "first" does not carry
  // over into the reindex instruction, as the dictionary shows.
  EXPECT_EQ(taken->code, uint32_t(kSpecialOpenReindex));
  // Without parameters the instruction holds only the code.
  EXPECT_EQ(taken->dictionary(), (PlistDictionary{{"command", PlistValue(4u)}}));
  EXPECT_FALSE(DocumentSpecialOpening::specialOpeningInstructionsForPath("/a/x.varnia"));

  // Keys are the paths as given: another spelling is another key.
  DocumentSpecialOpening::flagSpecialOpenForPath("/a/./x.varnia", kSpecialOpenRepair);
  // The lookup compares the strings without resolving "/./". A miss also leaves the other entry in
  // place, which the next line then takes.
  EXPECT_FALSE(DocumentSpecialOpening::specialOpeningInstructionsForPath("/a/x.varnia"));
  EXPECT_TRUE(DocumentSpecialOpening::specialOpeningInstructionsForPath("/a/./x.varnia"));
}

TEST(RepositoryDocumentMenuTest, DocumentFileCommandsAreNeverEnabled) {
  // The tags are written out instead of read from kDocumentFileTags, so a change to that table
  // shows up here. False disables the item, while no value leaves the decision to other
  // validation.
  for (int tag : {910, 911, 912, 1201, 1202}) EXPECT_EQ(RepositoryDocument::validateUserInterfaceItem(tag), false) << tag;
  // These are the neighbours of the two ranges 910-912 and 1201-1202, plus 0, the tag of an item
  // without one.
  for (int tag : {0, 909, 913, 1200, 1203}) EXPECT_EQ(RepositoryDocument::validateUserInterfaceItem(tag), std::nullopt) << tag;
}

// ---- Documents over the sample archive ----

class RepositoryDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerClientModelClasses();
    DocumentSpecialOpening::clearForTesting();
    setAlertPresenter(presenter);
    // A document takes its hooks when it is made, so this must be set before open(). Delayed
    // requests then stay queued until a test calls runAll().
    hooks.afterOnMain = delayed.hook();
  }
  void TearDown() override {
    // The document is null after a failed open or a reset. One the test has already closed may be
    // closed again, since a second close does nothing.
    if (document) document->close();
    setAlertPresenter(nullptr);
  }
  // The archive is shared between tests, so a test that locks it or removes files from it must
  // copy it first.
  static const std::string& sample() { return testing::sharedSampleHistory().archive(); }

  // Opens the path with a recording window, as the document controller does.
  std::shared_ptr<RecordingWindow> open(const std::string& path) {
    // The window is added before windowControllerDidLoad(), because that call carries out the
    // instruction and needs a window to receive it. It is added directly and not through a
    // factory, so its call list starts empty. The open error is dropped; a caller that needs it
    // calls makeWithContentsOfPath itself.
    ErrorValue error;
    document = RepositoryDocument::makeWithContentsOfPath(path, hooks, &error);
    if (!document) return nullptr;
    window = std::make_shared<RecordingWindow>(document);
    document->addWindowController(window);
    document->windowControllerDidLoad();
    return window;
  }

  std::shared_ptr<testing::ScriptedAlertPresenter> presenter = std::make_shared<testing::ScriptedAlertPresenter>();
  // Declared before the hooks and the document, so it is destroyed after both of them.
  DelayedRequests delayed;
  RepositoryDocumentHooks hooks;
  RepositoryDocument::Ref document;
  std::shared_ptr<RecordingWindow> window;
};

// Every row opens the same archive with its own instruction. The search row, for example, flags
// "foo", opens for browsing with no immediate call, queues one request of 100 ms, and asks the
// window for "search foo" once the queue runs.
TEST_F(RepositoryDocumentTest, EachInstructionPreparesItsWayAndReachesTheWindowOnce) {
  struct Case {
    uint32_t code;
    std::optional<PlistValue> parameters;
    uint64_t mode;                    // the preparation word the archive was opened with
    std::vector<std::string> atOnce;  // window calls while the window loads
    std::vector<long> delays;         // requests queued for later
    std::vector<std::string> later;   // and what they ask
  };
  // Wait, reindex and repair open as a peek and reach the window on the next turn with delay 0;
  // the other rows browse. An unknown code such as 42 opens like no instruction at all and asks
  // nothing of the window.
  const Case cases[] = {
      {kSpecialOpenNone, std::nullopt, RepositoryDocument::kBrowsingMode, {}, {}, {}},
      {kSpecialOpenRevealItems, PlistValue(PlistArray{"/t/docs/keep.txt", "/t/turn"}),
       RepositoryDocument::kBrowsingMode, {"reveal /t/docs/keep.txt /t/turn"}, {}, {}},
      {kSpecialOpenSearch, PlistValue("foo"), RepositoryDocument::kBrowsingMode, {}, {100}, {"search foo"}},
      {kSpecialOpenWait, std::nullopt, RepositoryDocument::kPropertiesPeekMode, {}, {0}, {"waitForRepository"}},
      {kSpecialOpenReindex, std::nullopt, RepositoryDocument::kPropertiesPeekMode, {}, {0}, {"reindexRepository"}},
      {kSpecialOpenRepair, std::nullopt, RepositoryDocument::kPropertiesPeekMode, {}, {0}, {"repairRepository"}},
      {kSpecialOpenRecoverSlices, std::nullopt, RepositoryDocument::kBrowsingMode, {"recoverSlices"}, {}, {}},
      // No layer of the sample is damaged.
      {kSpecialOpenRecoverDamagedSlices, std::nullopt, RepositoryDocument::kBrowsingMode, {}, {}, {}},
      {42, std::nullopt, RepositoryDocument::kBrowsingMode, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The row without an instruction flags nothing, so it covers an open that finds the table
    // empty.
    if (c.code != kSpecialOpenNone) DocumentSpecialOpening::flagSpecialOpenForPath(sample(), c.code, c.parameters);
    ASSERT_TRUE(open(sample()));
    EXPECT_EQ(document->repository()->preparationMode(), c.mode);
    // A peek takes no access: a reindex or repair finds the archive free.
    const bool peek = c.mode == RepositoryDocument::kPropertiesPeekMode;
    EXPECT_EQ(document->repository()->accessMode(),
              peek ? RepositoryPackage::kAccessNone : RepositoryPackage::kAccessReadShared);
    // Checked before the queue runs, which separates calls made while the window loads from those
    // put off.
    EXPECT_EQ(window->calls, c.atOnce);
    EXPECT_EQ(delayed.delays(), c.delays);
    window->calls.clear();
    delayed.runAll();
    EXPECT_EQ(window->calls, c.later);
    // Carried out once: neither the document nor the table keeps it.
    window->calls.clear();
    document->performSpecialInstructions();
    EXPECT_TRUE(delayed.requests.empty());
    EXPECT_TRUE(window->calls.empty());
    // Each row must close its archive before the next one opens the same path, since TearDown
    // closes just the last document held.
    document->close();
    document.reset();
  }
}

TEST_F(RepositoryDocumentTest, AnOpenDocumentFindsOnlyInstructionsFlaggedUnderItsCompletePath) {
  ASSERT_TRUE(open(sample()));
  const std::string complete = document->repository()->completePath();
  // The trailing slash makes this a different key, so the entry is not found and stays in the
  // table until the next set-up clears it.
  DocumentSpecialOpening::flagSpecialOpenForPath(complete + "/", kSpecialOpenRecoverSlices);
  document->performSpecialInstructions();
  EXPECT_TRUE(window->calls.empty());
  // The document was opened without an instruction, so it looks for one under the archive's
  // complete path and finds this entry.
  DocumentSpecialOpening::flagSpecialOpenForPath(complete, kSpecialOpenRecoverSlices);
  document->performSpecialInstructions();
  EXPECT_EQ(window->calls, std::vector<std::string>{"recoverSlices"});
}

TEST_F(RepositoryDocumentTest, ClosingClosesTheWindowsAndTheArchiveAndReopeningBrowsesAgain) {
  ASSERT_TRUE(open(sample()));
  // Holding the package keeps it alive after the reopen replaces it, so its state and path can
  // still be read.
  RepositoryPackage::Ref first = document->repository();
  document->closeRepository();
  EXPECT_FALSE(first->isOpen());
  EXPECT_EQ(window->calls, std::vector<std::string>{"willCloseRepository"});

  // A repair flagged meanwhile is picked up by the reopen.
  DocumentSpecialOpening::flagSpecialOpenForPath(first->completePath(), kSpecialOpenRecoverSlices);
  // Reopening makes a new package instead of opening the old one again. The window hears
  // didOpenRepository before the instruction, so recoverSlices arrives when it has an archive to
  // work on.
  document->reopenRepository();
  EXPECT_NE(document->repository(), first);
  EXPECT_TRUE(document->repository()->isOpen());
  EXPECT_EQ(document->fileName(), first->completePath());
  EXPECT_EQ(window->calls, (std::vector<std::string>{"willCloseRepository", "didOpenRepository", "recoverSlices"}));

  int closedCalls = 0;
  document->setClosedHandler([&](RepositoryDocument&) { ++closedCalls; });
  RepositoryPackage::Ref second = document->repository();
  window->calls.clear();
  // Closing the document sends the window closeWindow without a willCloseRepository. The second
  // close changes nothing: the handler count stays at 1 and no further call is recorded.
  document->close();
  document->close();
  EXPECT_EQ(closedCalls, 1);
  EXPECT_FALSE(second->isOpen());
  EXPECT_EQ(window->calls, std::vector<std::string>{"closeWindow"});
  EXPECT_TRUE(document->windowControllers().empty());
}

TEST_F(RepositoryDocumentTest, AnArchiveHeldByAnotherProcessOpensAsAPeekThatWaits) {
  testing::ProgramRun run;
  const std::string copy = run.at("held.varnia");
  testing::copyArchive(sample(), copy);
  // Holds the copy until the test ends, so both the open and the later reopen meet a busy archive.
  testing::HeldArchive held(copy);

  // The first read asks for shared browsing and fails on the held archive. The second opens it as
  // a properties peek with the wait instruction, which explains the peek mode and the single
  // request with delay 0.
  ASSERT_TRUE(open(copy)) << "a busy archive is not an error";
  EXPECT_EQ(document->repository()->preparationMode(), RepositoryDocument::kPropertiesPeekMode);
  EXPECT_EQ(delayed.delays(), std::vector<long>{0});
  delayed.runAll();
  EXPECT_EQ(window->calls, std::vector<std::string>{"waitForRepository"});
  EXPECT_TRUE(presenter->shown().empty());
  // Reopening while it is still held shows the waiting sheet again, no error.
  window->calls.clear();
  // The reopen asks the window directly, so the call is there without running the queue.
  document->reopenRepository();
  EXPECT_EQ(window->calls, std::vector<std::string>{"waitForRepository"});
}

TEST_F(RepositoryDocumentTest, AFailedReopenIsPresentedOnTheWindowWithCloseOffered) {
  testing::ProgramRun run;
  const std::string copy = run.at("gone.varnia");
  testing::copyArchive(sample(), copy);
  ASSERT_TRUE(open(copy));
  document->closeRepository();
  // The archive is closed first, then loses its data file, so the reopen fails for a reason other
  // than being busy and has to be presented.
  std::filesystem::remove(copy + "/" + RepositoryPackage::kDataFileName);
  window->calls.clear();
  document->reopenRepository();
  ASSERT_EQ(window->calls, std::vector<std::string>{"presentError"});
  const ErrorValue& error = window->errors.front();
  EXPECT_EQ(RepositoryDocument::documentOfError(error), document);
  // The error carries the complete path, which can differ from the path used to open when the
  // temporary folder is reached through a link.
  EXPECT_EQ(RepositoryDocument::repositoryPathOfError(error), std::filesystem::canonical(copy).string());
  auto actions = error.userInfo.at("KLRecoveryActions").array();
  ASSERT_NE(actions, nullptr);
  // With a document, "Close" stays and "OK" is not added.
  EXPECT_NE(std::find(actions->begin(), actions->end(), PlistValue(2u)), actions->end());
  EXPECT_EQ(std::find(actions->begin(), actions->end(), PlistValue(1u)), actions->end());
}

// ---- Passwords ----

// The key security of a folder that is no archive: the prompt only passes it on.
class LoneSecurity : public SecurityRepository, public std::enable_shared_from_this<LoneSecurity> {
 public:
  std::string securityDisplayName() const override { return "Archive"; }
  std::shared_ptr<SecurityInfo> securityInfo() override {
    return SecurityInfo::makeWithRepositoryDirectory(WBPath::pathWithPath(run_.folder()));
  }

 private:
  testing::ProgramRun run_;
};

TEST(RepositoryDocumentPasswordTest, TheStashAnswersFirstRequestsAndARefusedOneAsksAgainFromTheStart) {
  struct Case {
    const char* name;
    std::optional<std::string> stash;
    PasswordRequestReason reason;
    std::optional<int> prompted;  // the prompt's reason, none when no dialog shows
    std::optional<std::string> answered;
    std::optional<std::string> stashAfter;
  };
  // With a stash set beforehand, a wrong password is blamed on the stash: "kept" is dropped and
  // the dialog starts over with reason 0. Without one, the refusal shows as reason 2. A refused
  // keychain password asks with reason 1 although a stash exists, and the typed password then
  // replaces that stash.
  const Case cases[] = {
      {"first request with a stash", "kept", PasswordRequestReason::FirstRequest, std::nullopt, "kept", "kept"},
      {"stash refused", "kept", PasswordRequestReason::PasswordWrong, 0, "typed", "typed"},
      {"keychain's refused, stash kept", "kept", PasswordRequestReason::KeychainPasswordWrong, 1, "typed", "typed"},
      {"first request", std::nullopt, PasswordRequestReason::FirstRequest, 0, "typed", "typed"},
      {"typed one refused", std::nullopt, PasswordRequestReason::PasswordWrong, 2, "typed", "typed"},
  };
  auto lone = std::make_shared<LoneSecurity>();
  RepositorySecurity security(lone);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when the hook is not called, which is how a row proves that no dialog was shown.
    std::optional<int> prompted;
    RepositoryDocumentHooks hooks;
    hooks.passwordPrompt = [&](RepositorySecurity&, int reason) {
      prompted = reason;
      return std::optional<RepositoryPasswordAnswer>(RepositoryPasswordAnswer{"typed", false});
    };
    // Making a document does not read its path, so no archive needs to exist there.
    auto document = std::make_shared<RepositoryDocument>("/a/x.varnia", hooks);
    document->setStashedPassword(c.stash);
    EXPECT_EQ(document->securityAsksForPassword(security, c.reason), c.answered);
    EXPECT_EQ(prompted, c.prompted);
    EXPECT_EQ(document->stashedPassword(), c.stashAfter);
  }
  // A cancelled dialog answers nothing and leaves the stash.
  RepositoryDocumentHooks cancelling;
  cancelling.passwordPrompt = [](RepositorySecurity&, int) { return std::optional<RepositoryPasswordAnswer>(); };
  auto document = std::make_shared<RepositoryDocument>("/a/x.varnia", cancelling);
  document->setStashedPassword("kept");
  // This reason is chosen because it asks even with a stash. A first request would be answered by
  // the stash without a dialog, and a wrong password would drop the stash before asking.
  EXPECT_EQ(document->securityAsksForPassword(security, PasswordRequestReason::KeychainPasswordWrong), std::nullopt);
  EXPECT_EQ(document->stashedPassword(), "kept");
}

// An encrypted archive made by the program, its key file where this process looks.
class EncryptedDocumentTest : public RepositoryDocumentTest {
 protected:
  void SetUp() override {
    RepositoryDocumentTest::SetUp();
    Keychain::setDefaultKeychain(keychain);
    archive = run.at("secret.varnia");
    // The program keeps the key file where this process looks for it.
    dataHome.emplace("XDG_DATA_HOME", run.dataHome());
    // The password goes in as input, so "right" is the one the archive accepts in the tests below.
    auto made = run.run({"create", archive, "--password", "-"}, "right\n");
    ASSERT_TRUE(made.exitedWith(0)) << made.describe();
    // The reason is recorded before the answers are checked, so a cancelled dialog still counts as
    // a prompt. Answers are used up from the front, and an empty list means the user cancelled.
    hooks.passwordPrompt = [this](RepositorySecurity&, int reason) -> std::optional<RepositoryPasswordAnswer> {
      reasons.push_back(reason);
      if (answers.empty()) return std::nullopt;
      RepositoryPasswordAnswer answer = answers.front();
      answers.erase(answers.begin());
      return answer;
    };
  }
  void TearDown() override {
    // The base closes the document first, while the keychain is still in place.
    RepositoryDocumentTest::TearDown();
    Keychain::setDefaultKeychain(nullptr);
  }
  // The keychain item is named after the security UUID of the archive, so this can be called only
  // once the archive has been created.
  std::string account() {
    return std::string(RepositorySecurity::kKeychainService) + "/" +
           SecurityInfo::infoForRepositoryPath(archive)->securityUUID() + "+encrypt";
  }

  testing::ProgramRun run;
  std::optional<testing::ScopedEnvironment> dataHome;
  std::string archive;
  std::shared_ptr<testing::MemoryKeychain> keychain = std::make_shared<testing::MemoryKeychain>();
  std::vector<RepositoryPasswordAnswer> answers;
  std::vector<int> reasons;
};

TEST_F(EncryptedDocumentTest, PromptsFollowTheKeychainAndTheRefusalsUpToFourTries) {
  struct Case {
    const char* name;
    std::optional<std::string> inKeychain;
    std::vector<RepositoryPasswordAnswer> answers;
    std::vector<int> reasons;
    std::optional<std::string> failure;  // the alert's message when the open fails
    std::optional<std::string> keptInKeychain;
  };
  // The flag beside an answer asks to keep it in the keychain. In the last row "wrong" is flagged
  // too, but the archive refuses it, so just "right" is stored. A stale item stays when the typed
  // password is not flagged. Four refusals give the reasons 0, 2, 2, 2 and then the open fails
  // without a fifth dialog.
  const Case cases[] = {
      {"keychain knows it", "right", {}, {}, std::nullopt, "right"},
      {"typed right", std::nullopt, {{"right", false}}, {0}, std::nullopt, std::nullopt},
      {"stale keychain", "stale", {{"right", false}}, {1}, std::nullopt, "stale"},
      {"typo then right", std::nullopt, {{"wrong", false}, {"right", false}}, {0, 2}, std::nullopt, std::nullopt},
      {"four wrong", std::nullopt, {{"a", false}, {"b", false}, {"c", false}, {"d", false}}, {0, 2, 2, 2},
       "Invalid password", std::nullopt},
      {"cancelled", std::nullopt, {}, {0}, "Password Required", std::nullopt},
      {"kept on the keychain once it worked", std::nullopt, {{"wrong", true}, {"right", true}}, {0, 2}, std::nullopt,
       "right"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier row may have left or stored an item under the same account, which would answer
    // this row without a dialog.
    keychain->items.clear();
    if (c.inKeychain) keychain->items[account()] = *c.inKeychain;
    answers = c.answers;
    reasons.clear();
    ErrorValue error;
    // Called directly instead of through open(), because the failing rows check the message of the
    // error.
    document = RepositoryDocument::makeWithContentsOfPath(archive, hooks, &error);
    EXPECT_EQ(reasons, c.reasons);
    if (c.failure) {
      EXPECT_EQ(document, nullptr);
      EXPECT_EQ(error.localizedDescription(), c.failure);
    } else {
      ASSERT_NE(document, nullptr) << error.localizedDescription().value_or("");
      EXPECT_TRUE(document->repository()->isOpen());
    }
    auto held = keychain->items.find(account());
    EXPECT_EQ(held == keychain->items.end() ? std::nullopt : std::optional<std::string>(held->second),
              c.keptInKeychain);
    if (document) document->close();
    document.reset();
  }
}

TEST_F(EncryptedDocumentTest, AReopenedArchiveTakesTheStashWithoutAsking) {
  // One answer is supplied, so a second dialog would add a reason and be cancelled, failing both
  // checks after the reopen.
  answers = {{"right", false}};
  ASSERT_TRUE(open(archive));
  EXPECT_EQ(reasons, std::vector<int>{0});
  document->closeRepository();
  // The new package asks with a first request, which the stash kept by the document answers, so
  // the reasons stay at the single 0 of the first open.
  document->reopenRepository();
  EXPECT_TRUE(document->repository()->isOpen());
  EXPECT_EQ(reasons, std::vector<int>{0});
}

}  // namespace
}  // namespace kavrell
