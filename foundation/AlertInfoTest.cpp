/*
 * Builds exceptions in place, passes them to the alert lookup functions and compares the resulting
 * message, text, style, help tag and actions with literal strings. The expectations quote the
 * template tables, so rewording a template means changing the matching string here. The fixture
 * installs a name lookup before each test and removes it afterwards, because it is static state of
 * CommandNames and the texts show readable command names. Null results are checked as well, since
 * only the lookup for any command promises an answer.
 */
#include "foundation/AlertInfo.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/CommandNames.h"
#include "foundation/KLException.h"

namespace kavrell {
namespace {

class AlertInfoTest : public ::testing::Test {
 protected:
  // Knows just two commands and answers nullopt for other names, so a test can reach both a
  // readable name and the fallback "Command".
  void SetUp() override {
    CommandNames::setHumanReadableNameLookup([](const std::string& name) -> std::optional<std::string> {
      if (name == "restore") return "Restore Items";
      if (name == "capture") return "Capture";
      return std::nullopt;
    });
  }
  void TearDown() override { CommandNames::setHumanReadableNameLookup(nullptr); }
};

TEST_F(AlertInfoTest, CommandNamesFallBackToCommand) {
  EXPECT_EQ(CommandNames::humanReadableNameForCommandName("restore"), "Restore Items");
  EXPECT_EQ(CommandNames::humanReadableNameForCommandName("nosuch"), "Command");
  // Clearing the lookup halfway shows that names are asked for on each call: "restore" gave
  // "Restore Items" above and gives "Command" below. SetUp installs the lookup again for the next
  // test.
  CommandNames::setHumanReadableNameLookup(nullptr);
  EXPECT_EQ(CommandNames::humanReadableNameForCommandName("restore"), "Command");
}

TEST_F(AlertInfoTest, CanceledCommandUsesItsTemplate) {
  // setDetail takes the value first and the key second, so this stores "restore" under ".Command",
  // which is the value that selects the row.
  KLException stop = KLException("Cancel", "stopped").setDetail("restore", ".Command");
  auto info = AlertInfoForCanceledCommand(&stop);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->message(), "Restore Items Stopped");
  EXPECT_EQ(info->informativeText(), "Some items were not recalled.");
  EXPECT_EQ(info->alertStyle(), kAlertStyleWarning);

  // Both conditions must hold for a cancel alert. A "Cancel" without a command has no key to
  // search with, and an "IO" exception is not a cancel even though its command has a row.
  KLException noCommand("Cancel", "stopped");
  EXPECT_EQ(AlertInfoForCanceledCommand(&noCommand), nullptr);
  KLException notCancel = KLException("IO", "x").setDetail("restore", ".Command");
  EXPECT_EQ(AlertInfoForCanceledCommand(&notCancel), nullptr);
}

// Which row AlertInfoForAnyCommand picks for an exception.
TEST_F(AlertInfoTest, AnyCommandSelectionOrder) {
  // The name only labels a failing case, and informativeStart is a prefix of the expected text.
  // Errno 5 gives different texts for "IO" and "Data" because the errno table applies to "Data"
  // alone. The flag cases set the losing flag first, which shows that precedence is fixed:
  // ".SliceBad" before ".DataBad" before ".IndexBad". An unknown explanation does not end the
  // search, so "Memory" is still matched by name.
  struct Case {
    const char* name;
    KLException exception;
    const char* informativeStart;
  } cases[] = {
      {"IO with errno 5", KLException("IO", "x").setPOSIXErr(5), "A network or disk error was encountered."},
      {"Data with errno 5", KLException("Data", "x").setPOSIXErr(5), "An I/O error was encountered"},
      {"Data with errno 13", KLException("Data", "x").setPOSIXErr(13), "Command did not have permission"},
      {"Data with OSErr -36", KLException("Data", "x").setOSErr(-36), "An I/O error was encountered"},
      {"Data with both flags", KLException("Data", "x").setFlag(".IndexBad").setFlag(".DataBad"),
       "The archive data is damaged"},
      {"Data with index flag", KLException("Data", "x").setFlag(".IndexBad"), "The index of the archive"},
      {"slice flag first", KLException("Data", "x").setFlag(".DataBad").setFlag(".SliceBad"), "The stack data"},
      {"cleared flag", KLException("Data", "x").clearFlag(".DataBad"), "A data integrity problem"},
      {"explanation wins", KLException("Data", "x").setPOSIXErr(5).setExplanation("badpass"),
       "The password is incorrect."},
      {"unknown explanation", KLException("Memory", "x").setExplanation("nosuch"), "The requested action exceeds"},
      {"the user's error", KLException("Syntax", "x"), "The command was given something it cannot use: x."},
      {"other name", KLException("Bug", "x"), "An internal program error occurred."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = AlertInfoForAnyCommand(&c.exception);
    ASSERT_TRUE(info);
    // rfind with position 0 can match only at the start, so it returns 0 for a matching prefix and
    // npos otherwise.
    EXPECT_EQ(info->informativeText().rfind(c.informativeStart, 0), 0u) << info->informativeText();
  }
}

TEST_F(AlertInfoTest, PlaceholdersAreFilledFromTheException) {
  KLException future = KLException("Data", "too new").setExplanation("readfuture").setExpected("3.1.0");
  auto info = AlertInfoForAnyCommand(&future);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->message(), "Archive format is too new");
  EXPECT_NE(info->informativeText().find("to version 3.1.0 or later."), std::string::npos);
  EXPECT_EQ(info->helpTag(), std::nullopt);
  // A template has three action slots; the empty ones are dropped, so two codes are expected here.
  EXPECT_EQ(info->actionCodes(), (std::vector<uint32_t>{kAlertActionClose, kAlertActionOpenLog}));
  EXPECT_EQ(info->context().at("ExceptionName"), PlistValue("Data"));
  // Without a system error code the context still has an "OSErr" entry, the text "none", so a
  // placeholder for it is filled too.
  EXPECT_EQ(info->context().at("OSErr"), PlistValue("none"));

  // The detail holds the raw name "capture"; the message below shows "Capture", which comes from
  // the fixture's lookup.
  KLException denied = KLException("IO", "x").setExplanation("noaccess").setDetail("capture", ".Command");
  auto access = AlertInfoForAnyCommand(&denied);
  EXPECT_EQ(access->message(), "Capture could not access archive");
  EXPECT_EQ(access->helpTag(), "trblusearchive");
}

TEST_F(AlertInfoTest, PlatformExceptionGetsTheGenericTemplate) {
  // A standard exception has no name, flags or details to select by, so the last-resort template
  // answers. Its what() text becomes "ExceptionReason".
  std::runtime_error plain("boom");
  auto info = AlertInfoForAnyCommand(&plain);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->message(), "Command failed");
  EXPECT_EQ(info->alertStyle(), kAlertStyleCritical);
  EXPECT_EQ(info->context().at("ExceptionReason"), PlistValue("boom"));
  // The file list has no such last resort, so its callers must handle nullptr.
  EXPECT_EQ(AlertInfoForFileException(&plain), nullptr);
}

TEST_F(AlertInfoTest, FileAndStackListsMatchOnlyTheirKeys) {
  // The explanation "diskfull" has a row in the file list but none in the stack list; "stacknak"
  // below is the opposite case.
  KLException full = KLException("DiskFull", "disk full").setExplanation("diskfull").setDetail("capture", ".Command");
  auto fileInfo = AlertInfoForFileException(&full);
  ASSERT_TRUE(fileInfo);
  EXPECT_EQ(fileInfo->message(), "Capture ran out of disk space");
  EXPECT_EQ(AlertInfoForStackException(&full), nullptr);

  KLException stack = KLException("Syntax", "x").setExplanation("stacknak");
  ASSERT_TRUE(AlertInfoForStackException(&stack));
  EXPECT_EQ(AlertInfoForStackException(&stack)->helpTag(), "trblstackdis");
  EXPECT_EQ(AlertInfoForFileException(&stack), nullptr);
}

TEST_F(AlertInfoTest, PlaceholderFilling) {
  PlistDictionary context{{"Command", "Verify"}};
  EXPECT_EQ(sStringReplacingContextPlaceholdersFromDictionary("no braces", &context), "no braces");
  // One replacement is made per context key, so a template that repeats a placeholder shows the
  // second one unfilled.
  EXPECT_EQ(sStringReplacingContextPlaceholdersFromDictionary("{Command} and {Command}", &context),
            "Verify and {Command}");
  EXPECT_EQ(sStringReplacingContextPlaceholdersFromDictionary("{Missing} stays", &context), "{Missing} stays");
  // A null context means nothing to fill in and returns the text as it is, whereas a null text is
  // an assertion failure.
  EXPECT_EQ(sStringReplacingContextPlaceholdersFromDictionary("{Command}", nullptr), "{Command}");
}

TEST_F(AlertInfoTest, MissingArgumentsAreAssertions) {
  EXPECT_THROW(AlertInfoForAnyCommand(nullptr), KLException);
  EXPECT_THROW(AlertInfoForCanceledCommand(nullptr), KLException);
  EXPECT_THROW(sStringReplacingContextPlaceholdersFromDictionary(nullptr, nullptr), KLException);
  std::string key = "x";
  EXPECT_THROW(FindAlertTemplate(nullptr, &key), KLException);
  // A null list throws but a null key is an ordinary miss, because an exception may carry no
  // explanation to search by.
  EXPECT_EQ(FindAlertTemplate(kAnyCommandAlerts, nullptr), nullptr);
}

// The base class can be instantiated, and its message is a visible text, so a subclass that does
// not override message() shows "Internal Alert error" instead of an empty alert.
TEST_F(AlertInfoTest, BaseAlertInfoReportsItself) {
  AlertInfo base;
  EXPECT_EQ(base.message(), "Internal Alert error");
  EXPECT_EQ(base.alertStyle(), kAlertStyleWarning);
  EXPECT_FALSE(base.helpTag());
}

}  // namespace
}  // namespace kavrell
