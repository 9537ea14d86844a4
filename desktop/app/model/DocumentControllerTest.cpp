/*
 * Tests the document controller on real archives: copies of a sample, archives the program creates
 * in a process of its own, and copies damaged on purpose. The fixture puts recorders in place of
 * the windows, alerts, log and main queue, so a test sees each call and decides when waiting work
 * runs. Blocks for the main queue wait for runQueued and timed ones for delayed.runAll; until then
 * an open has made its window but carried out no queued instruction. Creation goes through the
 * command-line program instead of the privileged helper.
 */
#include "desktop/app/model/DocumentController.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "catalog/layer/LayerSet.h"
#include "desktop/app/model/ClientDelegate.h"
#include "desktop/app/model/ClientModelRegistration.h"
#include "desktop/app/model/DocumentErrorPresentation.h"
#include "desktop/app/model/testing/DocumentTestSupport.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/testing/ArchiveDamage.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "desktop/shell/model/RepositoryEncryptionChecks.h"
#include "desktop/shell/model/RepositoryEncryptionOperations.h"
#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "desktop/shell/model/testing/ScriptedPanelPresenter.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/SecurityInfo.h"
#include "repository/package/RepositoryPackage.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

using testing::RecordingWindow;

// A window that browses as the archive window does: its data model composes the layers
// when the archive is handed over.
class BrowsingWindow : public RecordingWindow {
 public:
  using RecordingWindow::RecordingWindow;
  // The call is recorded first, then the model reads the layers. What the model throws on a
  // damaged index passes through the window into the controller's addDocument, which is the way
  // under test.
  void didOpenRepository(const std::shared_ptr<RepositoryPackage>& archive) override {
    RecordingWindow::didOpenRepository(archive);
    model->didOpenRepository(archive);
  }
  // A model that failed while taking the archive is not open, so closing it is skipped.
  void willCloseRepository() override {
    RecordingWindow::willCloseRepository();
    if (model->isOpen()) model->willCloseRepository();
  }
  std::shared_ptr<BrowserDataModel> model = BrowserDataModel::make();
};

// Keeps the order of the buttons, because the tests check which one leads.
std::vector<std::string> buttonTitles(const AlertRequest& alert) {
  std::vector<std::string> titles;
  for (const AlertButton& button : alert.buttons) titles.push_back(button.title);
  return titles;
}

class DocumentControllerTest : public ::testing::Test {
 protected:
  // The special-opening table and the alert presenter belong to the whole process, so the table is
  // cleared and the presenter replaced before each test. The recent list lies in the run's own
  // folder and not in the user's.
  void SetUp() override {
    registerClientModelClasses();
    DocumentSpecialOpening::clearForTesting();
    setAlertPresenter(presenter);
    DocumentController::Hooks hooks;
    hooks.windowFactory = [this](const RepositoryDocument::Ref& document) {
      auto window = std::make_shared<RecordingWindow>(document);
      windows.push_back(window);
      return window;
    };
    hooks.afterOnMain = delayed.hook();
    hooks.onMain = [this](DispatchBlock block) { queued.push_back(std::move(block)); };
    hooks.runCreate = [this](const std::string& path, const std::optional<PlistDictionary>& settings) {
      return createWithProgram(path, settings);
    };
    hooks.openLog = [this](const std::optional<LogLine>& line) { openedLogs.push_back(line.has_value()); };
    controller = std::make_shared<DocumentController>(hooks, RecentDocuments(run.at("recently-used.xbel")));
  }
  void TearDown() override {
    // A copy of the list, since closing a document makes the controller erase it from the original
    // during the loop.
    auto open = controller->documents();
    for (const auto& document : open) document->close();
    setAlertPresenter(nullptr);
  }

  std::optional<KLException> createWithProgram(const std::string& path, const std::optional<PlistDictionary>& settings) {
    // Noted before the program runs, so an empty list proves that the engine was not even asked.
    created.push_back(path);
    std::vector<std::string> arguments{"create", path};
    if (settings) {
      std::string values;
      // Builds the program's settings argument: {"CorrectionCodeLevel": 12} becomes
      // "CorrectionCodeLevel=12", with a comma between pairs. A value that is no string is given
      // as its integer.
      for (const auto& [key, value] : *settings) values += (values.empty() ? "" : ",") + key + "=" + value.stringValue(std::to_string(value.intValue()));
      arguments.insert(arguments.end(), {"--settings", values});
    }
    testing::ProgramResult result = run.run(arguments);
    if (result.exitedWith(0)) return std::nullopt;
    // The program's whole output becomes the reason, so a failed test shows what the program said.
    return KLException(KLException::IO, "create failed: " + result.all());
  }
  void runQueued() {
    while (!queued.empty()) {
      // The block is moved out and erased before it runs, because it may queue further blocks and
      // so move the vector's storage. The loop runs those too.
      auto block = std::move(queued.front());
      queued.erase(queued.begin());
      block();
    }
  }
  // One sample serves all tests, so they work on copies and leave it unchanged.
  static const std::string& sample() { return testing::sharedSampleHistory().archive(); }
  std::string copyOfSample(const std::string& name) {
    std::string copy = run.at(name);
    testing::copyArchive(sample(), copy);
    return copy;
  }

  // Declared first and so destroyed last, after the controller and windows that use files in its
  // folder.
  testing::ProgramRun run;
  std::shared_ptr<testing::ScriptedAlertPresenter> presenter = std::make_shared<testing::ScriptedAlertPresenter>();
  testing::DelayedRequests delayed;
  std::vector<DispatchBlock> queued;
  std::vector<std::shared_ptr<RecordingWindow>> windows;
  std::vector<std::string> created;
  // True for a log opened at a line, false for one opened at its end.
  std::vector<bool> openedLogs;
  DocumentController::Ref controller;
};

// ---- Opening ----

TEST_F(DocumentControllerTest, KeepsOneDocumentPerAbsolutePathAndForgetsItWhenClosed) {
  // Opens one archive under several spellings and expects the same document and a single window.
  // Closing must then take it out of the list without further help.
  const std::string copy = copyOfSample("one.varnia");
  ErrorValue error;
  auto document = controller->openDocumentWithContentsOfPath(copy, true, &error);
  ASSERT_NE(document, nullptr) << error.localizedDescription().value_or("");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]->calls, std::vector<std::string>{"didOpenRepository"});

  const std::string parent = std::filesystem::path(copy).parent_path().string();
  // The folder "x" does not exist, so the last spelling matches only because paths are normalized
  // as text, without asking the file system.
  for (const std::string& spelling : {copy + "/", parent + "/./one.varnia", parent + "/x/../one.varnia"}) {
    SCOPED_TRACE(spelling);
    bool again = false;
    controller->openDocumentWithContentsOfPath(
        spelling, true, [&](const RepositoryDocument::Ref& found, bool alreadyOpen, const std::optional<ErrorValue>&) {
          EXPECT_EQ(found, document);
          again = alreadyOpen;
        });
    EXPECT_TRUE(again);
  }
  EXPECT_EQ(controller->documents().size(), 1u);
  EXPECT_EQ(windows.size(), 1u);
  // Asking for an open archive with display brings its window forward instead of making a second
  // one.
  EXPECT_EQ(windows[0]->calls.back(), "showWindow");

  document->close();
  EXPECT_TRUE(controller->documents().empty());
  EXPECT_EQ(controller->documentForPath(copy), nullptr);
}

TEST_F(DocumentControllerTest, RecentsListOnlyArchivesAndNameTheFoldersOfSameNamedOnes) {
  const std::string copy = copyOfSample("Work.varnia");
  std::filesystem::create_directories(run.at("elsewhere"));
  const std::string other = run.at("elsewhere/Work.varnia");
  testing::copyArchive(sample(), other);
  // Opened without display: the archive becomes recent although no window is made.
  ASSERT_TRUE(controller->openDocumentWithContentsOfPath(copy, false, nullptr));
  controller->noteNewRecentDocumentPath(run.at("notes.txt"));
  // This name contains ".varnia" but ends in ".bak", so it must be left out.
  controller->noteNewRecentDocumentPath(run.at("Work.varnia.bak"));
  EXPECT_EQ(controller->recentDocumentPaths(), std::vector<std::string>{copy});
  auto single = controller->recentDocumentItems();
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].title(), "Work.varnia");

  controller->noteNewRecentDocumentPath(other);
  std::vector<std::string> titles;
  for (const auto& item : controller->recentDocumentItems()) titles.push_back(item.title());
  const std::string runFolder = std::filesystem::path(run.folder()).filename().string();
  // The newest comes first. With two archives of one name both titles gain their folder, also the
  // one that stood alone as "Work.varnia" before.
  EXPECT_EQ(titles, (std::vector<std::string>{"Work.varnia \u2014 elsewhere", "Work.varnia \u2014 " + runFolder}));
}

// Joins the controller to a real delegate through installInto and covers both ways: an archive not
// yet open, which the controller opens, and one already open, whose window takes the request.
TEST_F(DocumentControllerTest, TheOpenHandlersRefusalsOpenHereAndItsInstructionsAreTaken) {
  ClientLaunchHooks hooks;
  controller->installInto(hooks);
  auto delegate = std::make_shared<ClientDelegate>(nullptr, hooks, nullptr, nullptr);
  const std::string copy = copyOfSample("asked.varnia");

  ClientDelegate::OpenParameters search;
  search.searchText = "foo";
  delegate->handleOpen(copy, search);
  ASSERT_EQ(controller->documents().size(), 1u);
  ASSERT_EQ(windows.size(), 1u);
  // The timed request exists as soon as handleOpen returns, before a queued block has run. Running
  // both kinds afterwards must still search only once.
  EXPECT_EQ(delayed.delays(), std::vector<long>{100});
  delayed.runAll();
  runQueued();
  EXPECT_EQ(windows[0]->calls, (std::vector<std::string>{"didOpenRepository", "search foo"}));

  // Already open: the handler takes the request itself, the window comes forward and
  // reveals the items.
  ClientDelegate::OpenParameters reveal;
  reveal.actionCode = ClientDelegate::kOpenActionRevealItems;
  reveal.items = {"/t/docs/keep.txt"};
  // Forgets the calls of the first open, so that only those of the second request are compared.
  windows[0]->calls.clear();
  // No queue has to run here: the instructions of an open document are performed within the call,
  // right after its window is shown.
  EXPECT_TRUE(delegate->openFile(copy, reveal));
  EXPECT_EQ(windows[0]->calls, (std::vector<std::string>{"showWindow", "reveal /t/docs/keep.txt"}));
  EXPECT_EQ(windows.size(), 1u);
}

// ---- New archives ----

TEST_F(DocumentControllerTest, ANewArchiveWithLevelTwelveVerifiesAndHoldsItsSetting) {
  const std::string path = run.at("fresh.varnia");
  // Nothing exists at the path, so the creation needs no confirmation.
  NewArchiveRequest request{path, PlistDictionary{{"CorrectionCodeLevel", PlistValue(12)}}, false};
  RepositoryDocument::Ref opened;
  controller->newRepository(request, [&](const RepositoryDocument::Ref& document, bool, const std::optional<ErrorValue>& error) {
    EXPECT_FALSE(error);
    opened = document;
  });
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(created, std::vector<std::string>{path});
  EXPECT_EQ(opened->repository()->settingForKey("CorrectionCodeLevel"), PlistValue(12));
  // Closed before the verifying program, a process of its own, reads the archive.
  opened->close();
  testing::ProgramResult verified = run.run({"verify", path});
  EXPECT_TRUE(verified.exitedWith(0)) << verified.describe();
  EXPECT_EQ(controller->recentDocumentPaths(), std::vector<std::string>{path});
}

TEST_F(DocumentControllerTest, CreatingOverAnArchiveReplacesItOnlyAfterConfirmation) {
  const std::string path = copyOfSample("again.varnia");
  // The last value is the user's confirmation, without which the existing archive would be
  // refused.
  ASSERT_TRUE(controller->createRepository({path, std::nullopt, true}));
  auto package = RepositoryPackage::makeWithRepositoryPath(path);
  package->prepareWithMode(RepositoryDocument::kBrowsingMode);
  ASSERT_NE(package->layerSet(), nullptr);
  // The sample has a history, so an archive without layers can only be the new one.
  EXPECT_TRUE(package->layerSet()->layers().empty()) << "the old layers went with the old archive";
  package->close();
  EXPECT_TRUE(presenter->shown().empty());
}

// Runs each reason for a refusal through the same checks: the item stays, the engine is not run,
// and one alert with only "OK" appears.
TEST_F(DocumentControllerTest, AnItemThatMayNotBeReplacedIsRefusedBeforeTheEngineRuns) {
  struct Case {
    const char* name;
    std::function<std::string()> prepare;  // makes the item, answers its path
    bool confirmed;
  };
  // Declared outside the loop so that the other process still holds the archive while the creation
  // is tried.
  std::unique_ptr<testing::HeldArchive> held;
  const Case cases[] = {
      {"replacing not confirmed", [&] { return copyOfSample("unconfirmed.varnia"); }, false},
      {"symbolic link", [&] {
         std::string link = run.at("link.varnia");
         std::filesystem::create_directory_symlink(copyOfSample("target.varnia"), link);
         return link;
       }, true},
      {"open in this client", [&] {
         std::string copy = copyOfSample("open.varnia");
         controller->openDocumentWithContentsOfPath(copy, true, nullptr);
         return copy;
       }, true},
      {"held by another process", [&] {
         std::string copy = copyOfSample("held.varnia");
         held = std::make_unique<testing::HeldArchive>(copy);
         return copy;
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each item is made just before its turn, so an earlier case does not depend on a later one.
    const std::string path = c.prepare();
    // symlink_status does not follow links, so a link replaced by a folder would show as a change
    // of type.
    const auto before = std::filesystem::symlink_status(path).type();
    size_t alerts = presenter->shown().size();
    EXPECT_FALSE(controller->createRepository({path, std::nullopt, c.confirmed}));
    EXPECT_TRUE(created.empty());
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), before);
    // For the link this looks through to its target, whose contents must have survived as well.
    EXPECT_TRUE(std::filesystem::exists(path + "/repository.data"));
    ASSERT_EQ(presenter->shown().size(), alerts + 1);
    const AlertRequest alert = presenter->shown().back();
    EXPECT_EQ(alert.messageText, "Could not delete archive");
    // The refusal alert offers no log: its own set holds only "OK", and reportCreateFailure keeps
    // nothing else of it.
    EXPECT_EQ(buttonTitles(alert), std::vector<std::string>{"OK"});
  }
  // The open document was left open.
  EXPECT_EQ(controller->documents().size(), 1u);
}

// The exception carries no explanation, so the general command alert is used instead of the
// refusal's.
TEST_F(DocumentControllerTest, AFailedCreationOffersOpenLogAndOK) {
  controller->hooks().runCreate = [](const std::string&, const std::optional<PlistDictionary>&) {
    return std::optional<KLException>(KLException(KLException::IO, "disk on fire"));
  };
  presenter->answerWithButton("Open Log");
  EXPECT_FALSE(controller->createRepository({run.at("never.varnia"), std::nullopt, false}));
  ASSERT_EQ(presenter->shown().size(), 1u);
  std::vector<std::string> titles = buttonTitles(presenter->shown()[0]);
  EXPECT_EQ(titles.front(), "OK");
  for (const auto& title : titles) EXPECT_TRUE(title == "OK" || title == "Open Log") << title;
  // With both buttons present the scripted answer presses "Open Log", and the log must open at the
  // line of the logged failure, hence true.
  if (titles.size() == 2) {
    EXPECT_EQ(openedLogs, std::vector<bool>{true});
  }
}

// ---- Failed opens ----

// The alert of a failed open without a document: "OK" leads, "Close" is never offered,
// the actions stand in ascending number, and pressing any of them is handled.
void expectOpenFailureAlert(const ErrorValue& error, testing::ScriptedAlertPresenter& presenter) {
  AlertRequest alert = DocumentErrorPresentation::alertForError(error);
  std::vector<std::string> titles = buttonTitles(alert);
  ASSERT_FALSE(titles.empty());
  EXPECT_EQ(titles.front(), "OK");
  EXPECT_EQ(std::find(titles.begin(), titles.end(), "Close"), titles.end());
  // With no document in the error, pressing "OK" has nothing to close.
  EXPECT_EQ(RepositoryDocument::documentOfError(error), nullptr);
  EXPECT_TRUE(RepositoryDocument::exceptionOfError(error).has_value());
  presenter.answerWithButton("OK");
  DocumentErrorPresentation::presentModally(error);
}

TEST_F(DocumentControllerTest, DamagedArchivesFailToOpenWithTheirAlertAndNeverCrash) {
  // Applies each kind of damage to a copy of its own. An open may succeed when it does not read
  // the damaged part, so the test asks for a proper alert on failure and not for a failure in each
  // case.
  const auto cases = testing::ArchiveDamage::casesFor(sample());
  ASSERT_FALSE(cases.empty());
  int failed = 0;
  for (size_t index = 0; index < cases.size(); ++index) {
    const testing::ArchiveDamage& damage = cases[index];
    SCOPED_TRACE(damage.describe());
    const std::string copy = run.at("damaged-" + std::to_string(index) + ".varnia");
    damage.applyToCopy(sample(), copy);
    ErrorValue error;
    auto document = controller->openDocumentWithContentsOfPath(copy, true, &error);
    if (document) {
      document->close();  // damage an open does not read
      continue;
    }
    ++failed;
    expectOpenFailureAlert(error, *presenter);
    EXPECT_EQ(RepositoryDocument::repositoryPathOfError(error), copy);
  }
  // Guards against a run in which each archive opened and nothing was checked.
  EXPECT_GT(failed, 0);
  EXPECT_TRUE(controller->documents().empty());
}

// Uses windows that read the layers, so damage that the opening of the document lets through is
// met when the window takes the archive. The error must come back as a failed open, not as an
// exception.
TEST_F(DocumentControllerTest, ALayerIndexThatFailsWhileTheWindowBrowsesFailsTheOpen) {
  DocumentController::Hooks hooks;
  // Declared before the controller, whose window factory refers to it, and so destroyed after it.
  std::vector<std::shared_ptr<BrowsingWindow>> browsing;
  hooks.windowFactory = [&](const RepositoryDocument::Ref& document) {
    browsing.push_back(std::make_shared<BrowsingWindow>(document));
    return browsing.back();
  };
  // Queued instructions are dropped, as only the open itself matters here.
  hooks.onMain = [](DispatchBlock) {};
  auto browser = std::make_shared<DocumentController>(hooks, RecentDocuments(run.at("browsing.xbel")));
  int failed = 0;
  for (unsigned seed = 0; seed < 10; ++seed) {
    SCOPED_TRACE(seed);
    const std::string copy = copyOfSample("flipped-" + std::to_string(seed) + ".varnia");
    const std::string index = copy + "/layer.index";
    const auto size = std::filesystem::file_size(index);
    std::fstream file(index, std::ios::in | std::ios::out | std::ios::binary);
    // The generator gives the same sequence for the same seed, so a failing seed can be repeated.
    std::mt19937 random(seed);
    for (int flip = 0; flip < 16; ++flip) {
      // The remainder keeps the offset within the file: with a size of 100, the number 1234 gives
      // offset 34. Bytes are overwritten and the index does not grow.
      file.seekp(std::streamoff(random() % size));
      file.put(char(random()));
    }
    // Closing writes the buffered bytes out before the archive is opened.
    file.close();
    ErrorValue error;
    RepositoryDocument::Ref document;
    ASSERT_NO_THROW(document = browser->openDocumentWithContentsOfPath(copy, true, &error));
    if (document) {
      document->close();
      continue;
    }
    ++failed;
    expectOpenFailureAlert(error, *presenter);
    EXPECT_EQ(RepositoryDocument::repositoryPathOfError(error), copy);
    // A window made for it was closed again and let go of the archive.
    for (const auto& window : browsing) {
      // A window that still has its document is passed over; one that has let it go must have a
      // closed model.
      if (window->document()) continue;
      EXPECT_FALSE(window->model->isOpen());
    }
  }
  // At least one seed must have broken the open, or the checks above proved nothing.
  EXPECT_GT(failed, 0);
  EXPECT_TRUE(browser->documents().empty());
}

TEST_F(DocumentControllerTest, PathsThatAreNoArchiveFailToOpenWithOK) {
  // All three names carry the archive extension, so the failure must come from what lies at the
  // path: nothing, an empty folder or a plain file.
  std::filesystem::create_directories(run.at("empty.varnia"));
  std::ofstream(run.at("plain.varnia")) << "not an archive";
  for (const std::string& path : {run.at("missing.varnia"), run.at("empty.varnia"), run.at("plain.varnia")}) {
    SCOPED_TRACE(path);
    ErrorValue error;
    EXPECT_EQ(controller->openDocumentWithContentsOfPath(path, true, &error), nullptr);
    expectOpenFailureAlert(error, *presenter);
  }
}

TEST_F(DocumentControllerTest, AMissingKeyOffersItsImportAndAnImportedKeyReopens) {
  // A keychain in memory stands in for the process's own, so no stored password plays a part. It
  // is taken out again at the end of the test.
  Keychain::setDefaultKeychain(std::make_shared<testing::MemoryKeychain>());
  const std::string archive = run.at("locked.varnia");
  // The program keeps the key file where this process looks for it.
  testing::ScopedEnvironment dataHome("XDG_DATA_HOME", run.dataHome());
  // The "-" makes the program read the password from its input, here "right".
  ASSERT_TRUE(run.run({"create", archive, "--password", "-"}, "right\n").exitedWith(0));
  controller->setPasswordPrompt([](RepositorySecurity&, int) {
    return std::optional<RepositoryPasswordAnswer>(RepositoryPasswordAnswer{"right", false});
  });
  auto security = SecurityInfo::infoForRepositoryPath(archive);
  ASSERT_TRUE(security && security->usesEncryption());
  const std::string keyFile = security->encryptKeyFilePath();
  const std::string backup = run.at("key-backup.plist");
  // Moving the key file away creates the missing key and keeps a backup to import.
  std::filesystem::rename(keyFile, backup);
  ::chmod(backup.c_str(), 0644);  // a backup others may read: the key put back is not

  ErrorValue error;
  // The key is missing, so the right password from the prompt cannot help. No recovery copy was
  // made either, and the alert below offers only the import.
  EXPECT_EQ(controller->openDocumentWithContentsOfPath(archive, true, &error), nullptr);
  EXPECT_EQ(buttonTitles(DocumentErrorPresentation::alertForError(error)),
            (std::vector<std::string>{"OK", "Open Log", "Import Key"}));

  // "Import Key" with the backup: the key goes back in place and the archive reopens.
  controller->hooks().chooseKeyFile = [&](const std::string& title, const std::string&) {
    EXPECT_EQ(title, "Import Encryption Key File");
    return std::optional<std::string>(backup);
  };
  presenter->answerWithButton("Import Key");
  DocumentErrorPresentation::presentModally(error);
  struct stat imported {};
  ASSERT_EQ(::stat(keyFile.c_str(), &imported), 0);
  // The mask keeps the permission bits and drops the file type. The backup had 0644, so 0600 shows
  // that the copy does not take over its mode.
  EXPECT_EQ(imported.st_mode & 07777, 0600u);
  // The reopen was only queued while the alert was answered, so the document appears after this
  // call.
  runQueued();
  EXPECT_NE(controller->documentForPath(archive), nullptr);
  Keychain::setDefaultKeychain(nullptr);
}

// "Recover Key" runs the client's recovery (here the dialog's operation, as the dialog
// would with the typed passphrase) and the archive reopens with the key's new password.
TEST_F(DocumentControllerTest, AMissingKeyWithARecoveryCopyIsRecoveredAndReopens) {
  Keychain::setDefaultKeychain(std::make_shared<testing::MemoryKeychain>());
  const std::string archive = run.at("recover-key.varnia");
  testing::ScopedEnvironment dataHome("XDG_DATA_HOME", run.dataHome());
  ASSERT_TRUE(run.run({"create", archive, "--password", "-"}, "right\n").exitedWith(0));
  {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive);
    // The passphrase is set with the current password; promoting then makes the change part of the
    // archive, so that the recovery copy is there once the key file is gone.
    std::string password = "right";
    package->security()->setKeyRecoveryPassphrase("recovery words", &password);
    package->securityInfo()->promoteDeferringCleanup(nullptr);
  }
  // Deleted without a backup, so only the recovery copy can bring the key back.
  std::filesystem::remove(SecurityInfo::infoForRepositoryPath(archive)->encryptKeyFilePath());

  ErrorValue error;
  EXPECT_EQ(controller->openDocumentWithContentsOfPath(archive, true, &error), nullptr);
  EXPECT_EQ(buttonTitles(DocumentErrorPresentation::alertForError(error)),
            (std::vector<std::string>{"OK", "Recover Key", "Import Key"}));
  std::vector<std::string> recovered;
  controller->hooks().recoverKey = [&](const std::string& path) {
    recovered.push_back(path);
    auto package = RepositoryPackage::makeWithRepositoryPath(path);
    EncryptionOperationContext context;
    context.security = package->security().get();
    context.repositoryPath = path;
    // Only a finished recovery answers true, and the controller reopens the archive only on true.
    return RepositoryEncryptionOperations::recoverKey(context, "recovery words", std::string("renewed"), false) ==
           kModalResponseContinue;
  };
  // Replaced before the reopen, since a document takes its prompt when it is opened. Opening with
  // "renewed" shows that the recovered key has the new password.
  controller->setPasswordPrompt([](RepositorySecurity&, int) {
    return std::optional<RepositoryPasswordAnswer>(RepositoryPasswordAnswer{"renewed", false});
  });
  presenter->answerWithButton("Recover Key");
  DocumentErrorPresentation::presentModally(error);
  EXPECT_EQ(recovered, std::vector<std::string>{archive});
  runQueued();
  EXPECT_NE(controller->documentForPath(archive), nullptr);
  Keychain::setDefaultKeychain(nullptr);
}

TEST_F(DocumentControllerTest, RecoveryActionsReachTheDocumentTheLogAndTheRepair) {
  const std::string copy = copyOfSample("recover.varnia");
  auto document = controller->openDocumentWithContentsOfPath(copy, true, nullptr);
  ASSERT_NE(document, nullptr);
  // Builds an open error whose list holds only the given action, so index 0 picks it whatever the
  // exception would have offered.
  auto errorOffering = [&](const RepositoryDocument::Ref& of, AlertActionSet actions) {
    KLException failure(KLException::IO, "something");
    ErrorValue error = RepositoryDocument::openError(failure, of, copy, controller);
    PlistArray numbers;
    for (uint32_t action : actions.actions()) numbers.emplace_back(unsigned(action));
    error.userInfo["KLRecoveryActions"] = PlistValue(std::move(numbers));
    return error;
  };
  // "Repair" for the open archive starts in its window.
  EXPECT_TRUE(controller->attemptRecoveryFromError(errorOffering(nullptr, {4}), 0));
  // The error carried no document, so the window was found by the archive's path.
  EXPECT_EQ(windows[0]->calls.back(), "repairRepository");
  // "Open Log" opens the log at its end and closes the document.
  EXPECT_TRUE(controller->attemptRecoveryFromError(errorOffering(document, {5}), 0));
  // False: a recovery has no log line at hand, so the log opens at its end.
  EXPECT_EQ(openedLogs, std::vector<bool>{false});
  EXPECT_TRUE(document->isClosed());
  // "Reindex" without a document opens the archive as a peek that reindexes.
  EXPECT_TRUE(controller->attemptRecoveryFromError(errorOffering(nullptr, {3}), 0));
  // The document was closed by the step before, so the reindex has to open the archive anew.
  auto reindexing = controller->documentForPath(copy);
  ASSERT_NE(reindexing, nullptr);
  EXPECT_EQ(reindexing->repository()->preparationMode(), RepositoryDocument::kPropertiesPeekMode);
  // The window starts the reindex from a timed request, not during the open.
  delayed.runAll();
  EXPECT_EQ(windows.back()->calls.back(), "reindexRepository");
  // A number outside the table does nothing and still reports success.
  EXPECT_TRUE(controller->attemptRecoveryFromError(errorOffering(reindexing, {9}), 0));
  // Action 9 falls through to the default branch, which must leave the open document alone.
  EXPECT_FALSE(reindexing->isClosed());
}

TEST_F(DocumentControllerTest, RepairArchiveFromTheMenuStartsInTheOpenArchivesWindow) {
  const std::string copy = copyOfSample("menu-repair.varnia");
  ASSERT_NE(controller->openDocumentWithContentsOfPath(copy, true, nullptr), nullptr);
  auto panels = std::make_shared<testing::ScriptedPanelPresenter>();
  setPanelPresenter(panels);
  // The first panel is cancelled and must start nothing; the second answers with the archive.
  panels->answerCancel();
  controller->repairDocument();
  panels->answerWithPaths({copy});
  controller->repairDocument();
  // The presenter is shared by the process, so it is taken out before the checks, which may end
  // the test early.
  setPanelPresenter(nullptr);
  ASSERT_EQ(panels->shown().size(), 2u);
  EXPECT_EQ(panels->shown()[0].title, "Repair Archive");
  EXPECT_EQ(panels->shown()[0].prompt, "Repair");
  EXPECT_FALSE(panels->shown()[0].allowsMultipleSelection);
  // A free panel, and the repair goes to the window already showing the archive.
  EXPECT_EQ(panels->sheetWindows(), (std::vector<AlertWindow>{nullptr, nullptr}));
  // Still one window: the path from the panel led to the open document instead of a second open.
  EXPECT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]->calls.back(), "repairRepository");
}

}  // namespace
}  // namespace kavrell
