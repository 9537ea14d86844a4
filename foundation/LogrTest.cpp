/*
 * Tests the logger through the text it produces: most tests hand records to a capturing writer,
 * get back the finished lines and take them apart into classification, message and identifier.
 * Nesting is checked through the identifiers alone, since a child's identifier is its parent's
 * plus one more number. Tests of the static operations swap the capturing writer in as the shared
 * logger, while the last group closes the shared logger so that the next use makes a real file
 * writer. Records are written on a queue, so a test must ask the writer for its lines before it
 * compares anything. Time comes from a stepping clock wherever dates or the rate limit matter.
 */
#include "foundation/Logr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/FileLogr.h"
#include "foundation/KLException.h"
#include "foundation/NSLogLogr.h"
#include "foundation/NullLogr.h"
#include "foundation/testing/TestSupport.h"
#include "platform/SystemLog.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

// Keeps every test of this binary away from the real user's and machine's folders
// when it is run by hand (ctest sets these already).
class LibraryFoldersEnvironment : public ::testing::Environment {
 public:
  // Both variables must be set for the early return; if one is missing, both are overwritten, so
  // the two folders share one root. The process number in the name keeps parallel runs apart.
  void SetUp() override {
    if (std::getenv("XDG_DATA_HOME") && std::getenv("KAVRELL_LOCAL_ROOT")) return;
    root_ = std::filesystem::temp_directory_path() / ("kavrell-test-home-" + std::to_string(::getpid()));
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    setenv("KAVRELL_LOCAL_ROOT", (root_ + "/local").c_str(), 1);
  }
  // An empty root_ means SetUp left the given folders alone, so there is nothing of ours to
  // remove. The error_code form keeps a failed removal from throwing out of the tear-down.
  void TearDown() override {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

 private:
  std::string root_;
};
// Registered during static initialization, hence before the tests run. GoogleTest owns the
// environment from here on, so it must not be deleted.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new LibraryFoldersEnvironment);

// One captured line cut into its parts. The message is still in its 7-bit escaped form, so an
// expected text with other characters must be written escaped.
struct Parsed {
  std::string classification;
  std::string message;
  std::string identifier;
};

// Works by fixed columns: the date fills 0 to 28, the classification 30 to 36, and the message
// starts at 38. The identifier is found from the right, so a message that itself contains
// brackets, such as "[0]: 1", is cut correctly.
Parsed parseLine(const std::string& line) {
  // date, blank, seven-character classification, blank, message, " [identifier]"
  size_t open = line.rfind(" [");
  // The length check stands before the indexed reads, which would otherwise run past the end of a
  // short line. A bracket blank at 37 is accepted too: there the blank after the classification is
  // also the one before the bracket, and the message is empty.
  bool ok = startsWithLogDate(line) && line.size() > 38 && line[29] == ' ' && line[37] == ' ' &&
            open != std::string::npos && open >= 37 && line.back() == ']';
  // A non-fatal check followed by an empty result, because GoogleTest's ASSERT macros cannot be
  // used in a function that returns a value. Callers then fail on their own comparisons as well.
  EXPECT_TRUE(ok) << line;
  if (!ok) return {};
  // The 3 taken off the identifier's length stands for " [" and "]". For a line ending in " [2.5]"
  // the size is open + 6, which leaves the three characters "2.5".
  Parsed parsed{line.substr(30, 7), open > 37 ? line.substr(38, open - 38) : "", line.substr(open + 2, line.size() - open - 3)};
  EXPECT_TRUE(isIdentifier(parsed.identifier)) << line;
  return parsed;
}

std::vector<Parsed> parseAll(const std::vector<std::string>& lines) {
  std::vector<Parsed> parsed;
  for (const auto& line : lines) parsed.push_back(parseLine(line));
  return parsed;
}

// The lines written directly under the identifier.
std::vector<Parsed> childrenOf(const std::vector<Parsed>& lines, const std::string& identifier) {
  std::vector<Parsed> children;
  for (const auto& line : lines) {
    // Only the text before the last dot is compared, so grandchildren are left out: "5.1.2" is
    // found under "5.1" but not under "5".
    auto dot = line.identifier.rfind('.');
    if (dot != std::string::npos && line.identifier.substr(0, dot) == identifier) children.push_back(line);
  }
  return children;
}

// Compares the whole message and gives the first match in writing order. Check the result before
// using it, since nullopt stands for no match.
std::optional<Parsed> findMessage(const std::vector<Parsed>& lines, const std::string& message) {
  for (const auto& line : lines)
    if (line.message == message) return line;
  return std::nullopt;
}

// A clock that moves on by a fixed step at every reading; jump() moves it further.
struct SteppingClock {
  // Shared by this object and every function clock() hands out, so jump() also moves the time of a
  // logger that already holds its clock. Atomic because the logger may read the time on its queue
  // while the test thread reads it too.
  std::shared_ptr<std::atomic<int64_t>> micros = std::make_shared<std::atomic<int64_t>>(1797146714000000);
  int64_t step;
  explicit SteppingClock(int64_t stepMicros) : step(stepMicros) {}
  LogClock clock() const {
    auto m = micros;
    auto s = step;
    // fetch_add returns the value before the addition, so the first reading is the start time
    // itself. A step of 0 makes the clock stand still.
    return [m, s] { return PlistDate(std::chrono::microseconds(m->fetch_add(s))); };
  }
  void jump(std::chrono::seconds by) { *micros += std::chrono::microseconds(by).count(); }
};

// Sets TZ for the scope; tzset() makes the C library read it on both changes.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) : zone_(std::in_place, "TZ", zone) { tzset(); }
  // The variable has to be restored inside the destructor body. Left to ordinary member
  // destruction it would change back only after tzset(), and the C library would keep the test's
  // zone.
  ~ScopedTimeZone() {
    zone_.reset();
    tzset();
  }

 private:
  // Optional only so that the destructor can end it early, before its tzset() call.
  std::optional<ScopedEnvironment> zone_;
};

// Installs a capturing logger as the shared one for the test.
class SharedCapture : public ::testing::Test {
 protected:
  // Must stay declared before capture, which is initialized from it.
  SharedCaptureLogr shared;
  const std::shared_ptr<CaptureLogr> capture = shared.logger();
};

TEST(LogrText, DateFormatInLocalTime) {
  // The same instant is shown in three zones. POSIX zone strings count hours west of Greenwich, so
  // "XST-05:30" lies east and prints +0530, while "YST8" prints -0800 and falls back to 23:25 on
  // the previous day.
  PlistDate date{std::chrono::milliseconds(1797146714123)};
  {
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(Logr::formatLogDate(date), "2026-12-13 07:25:14.123 +0000");
  }
  {
    ScopedTimeZone zone("XST-05:30");
    EXPECT_EQ(Logr::formatLogDate(date), "2026-12-13 12:55:14.123 +0530");
  }
  {
    ScopedTimeZone zone("YST8");
    EXPECT_EQ(Logr::formatLogDate(date), "2026-12-12 23:25:14.123 -0800");
  }
}

TEST(LogrText, ClassificationNames) {
  // The index is the classification number. Names are padded to seven characters because the line
  // format has a fixed column for them; class 0 is seven blanks.
  const char* names[] = {"       ", "-------", "Curious", "Caution", "Warning",
                         "Failure", "Minutia", "Details", "Subrosa", "#debug#"};
  for (int i = 0; i <= 9; ++i) {
    EXPECT_EQ(Logr::nameOfClassification(i), names[i]);
    EXPECT_EQ(Logr::nameOfClassification(i).size(), 7u);
    EXPECT_EQ(Logr::classificationFromName(names[i]), i);
  }
  // The lookup is by exact, case-sensitive name, and the empty string does not stand for the blank
  // class 0.
  EXPECT_EQ(Logr::classificationFromName("warning"), -1);
  EXPECT_EQ(Logr::classificationFromName(""), -1);
}

TEST(LogrText, SevenBitEscapeIsReversibleForAnyBytes) {
  struct Case {
    std::string text;
    std::string encoded;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9", "caf\\u00e9"},
      {"\xe2\x82\xac", "\\u20ac"},
      {"\xf0\x9f\x98\x80", "\\U0001f600"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"bad \xff\xfe end", "bad \\xff\\xfe end"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"literal \\u00e9", "literal \\\\u00e9"},
      {"line\nbreak\r\ttab\x7f", "line\\x0abreak\\x0d\ttab\\x7f"},
  };
  for (const auto& c : cases) {
    std::string encoded = Logr::encodeLogText(c.text);
    EXPECT_EQ(encoded, c.encoded);
    // Checked apart from the expected text: the encoded form is pure 7-bit and holds no NUL, so it
    // can be handed on as a C string.
    for (unsigned char byte : encoded) EXPECT_TRUE(byte >= 1 && byte < 0x80) << c.encoded;
    EXPECT_EQ(Logr::decodeLogText(encoded), c.text) << c.encoded;
  }
}

TEST(LogrText, FlattensExceptionReasons) {
  // A carriage return and a line feed count separately, hence two separators with two blanks
  // between them in "a |  | b". Some literals are split because a following "b" or "c" would
  // otherwise be read as another digit of the hexadecimal escape.
  struct Case {
    const char* text;
    const char* flat;
  } cases[] = {
      {"one\ntwo\tthree", "one | two?three"},
      // Every kind of line break is a newline, not a control character.
      {"a\r\nb", "a |  | b"},
      {"a\vb\fc", "a | b | c"},
      {"a\xc2\x85" "b", "a | b"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a | b | c"},
      // C1 controls and DEL are replaced; other characters stay.
      {"a\xc2\x9b" "b\x7f", "a?b?"},
      {"caf\xc3\xa9 \xe2\x80\xa6", "caf\xc3\xa9 \xe2\x80\xa6"},
  };
  for (const auto& c : cases) EXPECT_EQ(FlattenLogString(c.text), c.flat) << c.text;
}

TEST(LogrText, MasksSecretArguments) {
  // The mask has eight asterisks whatever the length of the value, so it does not tell how long
  // the secret was. "--keychain" is a different, longer name and keeps its value, and the final
  // "--token" has no value after it.
  std::vector<std::string> arguments = {"/opt/kavrell/kavrell", "--password", "hunter2", "--passphrase=open sesame",
                                        "--key",                "k1",         "--archive-password=x", "-v",
                                        "--keychain",           "login",      "--",                   "--token"};
  std::vector<std::string> expected = {"/opt/kavrell/kavrell", "--password", "********", "--passphrase=********",
                                       "--key",                "********",   "--archive-password=********", "-v",
                                       "--keychain",           "login",      "--",                   "--token"};
  EXPECT_EQ(Logr::maskedArguments(arguments), expected);
}

TEST(LogrText, MasksShortPasswordOption) {
  struct Case {
    std::vector<std::string> arguments, expected;
  };
  // The argument after the option is taken as its value before it is looked at as an option
  // itself. So in "-p -p x" the second -p is masked and x stays, and "-psecret" after --password
  // is replaced whole instead of becoming "-p********".
  const Case cases[] = {
      {{"kavrell", "capture", "-p", "hunter2", "a.varnia", "/src"},
       {"kavrell", "capture", "-p", "********", "a.varnia", "/src"}},
      {{"kavrell", "capture", "-phunter2", "a.varnia"}, {"kavrell", "capture", "-p********", "a.varnia"}},
      // A password read from standard input is masked as well; what follows is kept.
      {{"kavrell", "recall", "-p", "-", "-v"}, {"kavrell", "recall", "-p", "********", "-v"}},
      // A value that looks like the option is still a value.
      {{"kavrell", "-p", "-p", "x"}, {"kavrell", "-p", "********", "x"}},
      {{"kavrell", "--password", "-psecret"}, {"kavrell", "--password", "********"}},
      // Beginnings of the long names, which the option scanner takes for them.
      {{"kavrell", "--passw", "hunter2", "--passp=x", "--pa", "y"},
       {"kavrell", "--passw", "********", "--passp=********", "--pa", "********"}},
      {{"kavrell", "--prolog", "script.sh", "--paths", "p"}, {"kavrell", "--prolog", "script.sh", "--paths", "p"}},
      // The option last: nothing to mask.
      {{"kavrell", "list", "-p"}, {"kavrell", "list", "-p"}},
      // Inside a group of short options, whatever follows the p is its value.
      {{"kavrell", "capture", "-vp", "hunter2", "a.varnia"}, {"kavrell", "capture", "-vp", "********", "a.varnia"}},
      {{"kavrell", "capture", "-dvphunter2"}, {"kavrell", "capture", "-dvp********"}},
      // Other short options and plain arguments stay.
      {{"kavrell", "-v", "-i", "list.txt", "plain-p"}, {"kavrell", "-v", "-i", "list.txt", "plain-p"}},
  };
  // The failure text prints the third argument, so every case added here needs at least three.
  for (const auto& c : cases) EXPECT_EQ(Logr::maskedArguments(c.arguments), c.expected) << c.arguments[2];
}

TEST(LogrText, RootDayNumber) {
  // std::tm counts years from 1900 and months from 0; the lambda lets the cases below use calendar
  // numbers.
  auto at = [](int year, int month, int day, int hour, int minute) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    return Logr::rootDayNumber(local);
  };
  // The first day of year 1 has ordinal 1, and 1 times 100 plus 0 gives 100; the count does not
  // start at 0.
  EXPECT_EQ(at(1, 1, 1, 0, 0), 100u);
  EXPECT_EQ(at(2026, 12, 13, 0, 0), 73996300u);
  // 07:25 is minute 445 of 1440, which is 30.9 hundredths of the day and is cut to 30, not
  // rounded. The last two minutes of the day both give 99, so the sum cannot run over into the
  // next day's number.
  EXPECT_EQ(at(2026, 12, 13, 7, 25), 73996330u);
  EXPECT_EQ(at(2026, 12, 13, 23, 59), 73996399u);
  EXPECT_EQ(at(2026, 12, 13, 23, 58), 73996399u);
}

TEST(LogrRecords, LineFormatAndNestedIdentifiers) {
  auto logger = std::make_shared<CaptureLogr>();
  // With a step of 0 every record carries the same date, so whole lines can be compared below.
  SteppingClock clock(0);
  logger->setClock(clock.clock());
  LogLine root = Logr::rootLogLine();
  // The root identifier has three numbers: program, day and process. Its depth of 2 counts the
  // numbers above the last one, and the last one is the process number.
  ASSERT_EQ(root->depth(), 2u);
  EXPECT_EQ(root->sequence(), uint64_t(::getpid()));

  LogLine first = logger->log(kLogWarning, nullptr, "disk slow", true);
  LogLine second = logger->log(kLogPlain, nullptr, "second", true);
  LogLine child = logger->log(kLogDetails, first, "caf\xc3\xa9", true);
  EXPECT_EQ(first->parent(), root);
  // Only the difference is checked, because the root line is shared by the whole process and other
  // tests have already numbered children under it.
  EXPECT_EQ(second->sequence(), first->sequence() + 1);
  EXPECT_EQ(child->description(), first->description() + ".1");
  // A line collects, as one bit per class, the classifications of records written under it. The
  // root has seen the warning, and the first record has seen its child's details line.
  EXPECT_TRUE(root->classifications() & (1u << kLogWarning));
  EXPECT_TRUE(first->classifications() & (1u << kLogDetails));

  auto lines = logger->flushed();
  ASSERT_EQ(lines.size(), 3u);
  std::string date = Logr::formatLogDate(PlistDate(std::chrono::microseconds(1797146714000000)));
  EXPECT_EQ(lines[0], date + " Warning disk slow [" + first->description() + "]");
  EXPECT_EQ(lines[1], date + "         second [" + second->description() + "]");
  EXPECT_EQ(lines[2], date + " Details caf\\u00e9 [" + child->description() + "]");
}

TEST(LogrRecords, KeyedValuesNestCollections) {
  auto logger = std::make_shared<CaptureLogr>();
  // Given with "name" first, yet "list" is written first: entries come out in key order. A
  // collection gets a line of its own ending in a colon, with its elements one level below, array
  // elements under their index.
  PlistDictionary value = {{"name", "x"}, {"list", PlistArray{1, "two"}}};
  LogLine line = logger->logKeyValue(kLogDetails, nullptr, "info", value);
  auto lines = parseAll(logger->flushed());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].message, "info:");
  EXPECT_EQ(lines[1].message, "list:");
  EXPECT_EQ(lines[1].identifier, line->description() + ".1");
  EXPECT_EQ(lines[2].message, "[0]: 1");
  EXPECT_EQ(lines[2].identifier, line->description() + ".1.1");
  EXPECT_EQ(lines[3].message, "[1]: two");
  EXPECT_EQ(lines[4].message, "name: x");
  for (const auto& l : lines) EXPECT_EQ(l.classification, "Details");
}

TEST(LogrRecords, DictionaryUsesMapAndHidesDottedKeys) {
  auto logger = std::make_shared<CaptureLogr>();
  LogClassMap map = {{"Path", kLogMinutia}, {".Help", kLogFailure}};
  // The map asks for Failure on ".Help", but a key with a leading dot is written at Subrosa all
  // the same, and ".Help" is shown as "help". "Other" is not in the map and so takes the
  // classification of the call. The dot sorts before letters, which puts both dotted keys first.
  logger->logDictionary(kLogDetails, &map, nullptr, {{"Path", "/tmp/x"}, {".Help", "see manual"}, {".Flag", true}, {"Other", 3}});
  auto lines = parseAll(logger->flushed());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].message, ".Flag: 1");
  EXPECT_EQ(lines[0].classification, "Subrosa");
  EXPECT_EQ(lines[1].message, "help: see manual");
  EXPECT_EQ(lines[1].classification, "Subrosa");
  EXPECT_EQ(lines[2].message, "Other: 3");
  EXPECT_EQ(lines[2].classification, "Details");
  EXPECT_EQ(lines[3].message, "Path: /tmp/x");
  EXPECT_EQ(lines[3].classification, "Minutia");
}

TEST(LogrRecords, ExceptionRecordWithDetailsErrorAndCause) {
  auto logger = std::make_shared<CaptureLogr>();
  KLException inner(KLException::Data, "inner problem");
  ErrorValue error;
  error.domain = ErrorValue::kPOSIXDomain;
  error.code = 2;
  error.userInfo[ErrorValue::kLocalizedDescriptionKey] = "No such file";
  KLException e(KLException::IO, "read failed\nat block\t7");
  e.setDetail(PlistValue("see manual"), ".Help");
  e.setDetail(PlistValue("/tmp/archive"), "Path");
  e.setError(&error);
  e.setCause(inner);

  // -1 makes the record use the exception's own preferred classification, checked a few lines
  // below.
  LogLine line = logger->logExceptionRecord(-1, &KLException::userInfoLogClassifications(), nullptr, e);
  // Recording an exception also makes it the one logged last, so it stops being new at once.
  EXPECT_FALSE(logger->isNewException(e));
  auto lines = parseAll(logger->flushed());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].message, "read failed | at block?7");
  EXPECT_EQ(lines[0].classification, Logr::nameOfClassification(e.preferredLogClass()));
  EXPECT_EQ(lines[0].identifier, line->description());

  // The direct children are searched by text except for the exception's name, which must come
  // first.
  auto under = childrenOf(lines, line->description());
  ASSERT_FALSE(under.empty());
  EXPECT_EQ(under[0].message, ".Exception: IO");
  EXPECT_EQ(under[0].classification, "Subrosa");
  // The attached error becomes a record of its own, headed by its localized description, so no
  // ".Error" detail may appear among the children.
  auto errorLine = findMessage(under, "No such file");
  ASSERT_TRUE(errorLine);
  EXPECT_EQ(errorLine->classification, "Failure");
  auto help = findMessage(under, "help: see manual");
  ASSERT_TRUE(help);
  EXPECT_EQ(help->classification, "Subrosa");
  EXPECT_TRUE(findMessage(under, "Path: /tmp/archive"));
  EXPECT_FALSE(findMessage(under, ".Error"));

  auto cause = findMessage(under, "Cause");
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->classification, "Details");
  // The cause is one level deeper than the other details: a "Cause" line, then a full exception
  // record below it with its own name line.
  auto causeRecord = childrenOf(lines, cause->identifier);
  ASSERT_EQ(causeRecord.size(), 1u);
  EXPECT_EQ(causeRecord[0].message, "inner problem");
  EXPECT_EQ(childrenOf(lines, causeRecord[0].identifier)[0].message, ".Exception: Data");
}

// A copy of the exception last logged is the same exception; a later exception is new
// even when it is made where the earlier one lay (as thrown exceptions often are).
TEST(LogrRecords, NewExceptionIsToldByIdentityNotAddress) {
  auto logger = std::make_shared<CaptureLogr>();
  const auto* map = &KLException::userInfoLogClassifications();
  for (int i = 0; i < 3; ++i) {
    try {
      // A new exception object is made in each round, and the runtime may well place it where the
      // previous one lay. Comparing addresses alone would then call the second and third failures
      // old.
      throw KLException(KLException::IO, "failure " + std::to_string(i));
    } catch (const KLException& e) {
      EXPECT_TRUE(logger->isNewException(e)) << i;
      logger->logExceptionRecord(-1, map, nullptr, e);
      EXPECT_FALSE(logger->isNewException(e));
      // The copy has another address but shares the identity of the original.
      KLException copy = e;
      EXPECT_FALSE(logger->isNewException(copy));
    }
  }
  // An exception that is not a KLException can only be told by its address, so the same object is
  // kept alive across both checks.
  std::runtime_error plain("plain");
  EXPECT_TRUE(logger->isNewException(plain));
  logger->logExceptionRecord(-1, map, nullptr, plain);
  EXPECT_FALSE(logger->isNewException(plain));
  logger->flushed();
}

TEST(LogrRecords, BacktraceFramesPrintedOncePerPlace) {
  auto logger = std::make_shared<CaptureLogr>();
  KLException e(KLException::Bug, "broken");
  // Without captured return addresses the rest of this test would have nothing to compare.
  ASSERT_FALSE(e.returnAddresses().empty());
  LogLine first = logger->logExceptionRecord(kLogDebug, nullptr, nullptr, e);
  // The same exception again, so the same backtrace: its heading is repeated with the same text,
  // but the frames stand only under the first one.
  LogLine second = logger->logExceptionRecord(kLogDebug, nullptr, nullptr, e);
  auto lines = parseAll(logger->flushed());

  // Finds the heading by its beginning, since the text after "backtrace " varies from run to run.
  auto backtraceUnder = [&](const LogLine& record) -> std::optional<Parsed> {
    for (const auto& line : childrenOf(lines, record->description()))
      if (line.message.rfind("backtrace ", 0) == 0) return line;
    return std::nullopt;
  };
  auto firstTrace = backtraceUnder(first);
  auto secondTrace = backtraceUnder(second);
  ASSERT_TRUE(firstTrace && secondTrace);
  EXPECT_EQ(firstTrace->message, secondTrace->message);
  EXPECT_EQ(firstTrace->classification, "#debug#");
  auto frames = childrenOf(lines, firstTrace->identifier);
  EXPECT_EQ(frames.size(), e.returnAddresses().size());
  EXPECT_TRUE(childrenOf(lines, secondTrace->identifier).empty());
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames[0].message.find(": "), std::string::npos);
}

}  // namespace

// Outside the anonymous namespace and never inlined, so that it is a named frame.
__attribute__((noinline)) KLException failureMadeByLogrTest();
KLException failureMadeByLogrTest() {
  KLException e(KLException::Bug, "named frame");
  // Keeps the constructor call from being the last thing the function does. Otherwise the compiler
  // could turn it into a jump, and this function would be absent from the recorded frames.
  asm volatile("" ::: "memory");
  return e;
}

namespace {

TEST(LogrRecords, BacktraceFramesNameOurFunctions) {
  auto logger = std::make_shared<CaptureLogr>();
  KLException e = failureMadeByLogrTest();
  logger->logExceptionRecord(kLogDebug, nullptr, nullptr, e);
  // Searches the whole output because the depth and layout of the frame lines depend on the build.
  std::string text = logger->text();
  EXPECT_NE(text.find("failureMadeByLogrTest"), std::string::npos) << text;
}

TEST(LogrRecords, DataDumpLayout) {
  auto logger = std::make_shared<CaptureLogr>();
  PlistData data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  // A tail of 100 is rounded up to 128, two lines of 64 bytes at each end. That leaves 1000 - 256
  // = 744 bytes for the middle notice, and the tail starts at 872, which is 0x368.
  LogLine header = logger->logDataDump(kLogDetails, nullptr, "block", data, 100);
  auto lines = parseAll(logger->flushed());
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].message, "block: 1000 bytes");
  EXPECT_EQ(lines[1].message,
            "000000: 00010203 04050607 08090a0b 0c0d0e0f 10111213 14151617 18191a1b 1c1d1e1f 20212223 24252627 "
            "28292a2b 2c2d2e2f 30313233 34353637 38393a3b 3c3d3e3f |________________________________ !\"#$%&'()*+,-./"
            "0123456789:;<=>?|");
  EXPECT_EQ(lines[2].message.substr(0, 7), "000040:");
  EXPECT_EQ(lines[3].message, "... 744 more bytes ...");
  EXPECT_EQ(lines[4].message.substr(0, 7), "000368:");
  EXPECT_EQ(lines[5].message.substr(0, 7), "0003a8:");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(childrenOf(lines, header->description()).size(), 5u);

  auto small = std::make_shared<CaptureLogr>();
  small->logDataDump(kLogDetails, nullptr, "tiny", PlistData{'A', 'B', 'C', 'D', 'E'}, 0);
  auto smallLines = parseAll(small->flushed());
  ASSERT_EQ(smallLines.size(), 2u);
  // The last line is padded so that the text column stays aligned. One byte of the second group is
  // present, so 6 digits are missing; then follow 14 absent groups of a blank and 8 digits. In the
  // text column 5 characters plus 59 blanks make 64.
  EXPECT_EQ(smallLines[1].message, "000000: 41424344 45" + std::string(6 + 14 * 9, ' ') + " |ABCDE" +
                                       std::string(59, ' ') + "|");
  auto empty = std::make_shared<CaptureLogr>();
  empty->logDataDump(kLogDetails, nullptr, "none", PlistData{}, 0);
  // Empty data still gets its heading with the size, but no dump line.
  EXPECT_EQ(parseAll(empty->flushed()).size(), 1u);
}

TEST(LogrRateLimit, HoldsFloodsAndReportsDiscardedLines) {
  auto logger = std::make_shared<CaptureLogr>();
  // Each reading moves the time by 100 microseconds, so the flood is equally dense however fast
  // the machine runs.
  SteppingClock clock(100);
  logger->setClock(clock.clock());
  // The 10,000th line of a fresh logger resets the count (there was no earlier check).
  for (int i = 0; i < 10000; ++i) logger->log(kLogPlain, nullptr, "warm " + std::to_string(i), true);
  ASSERT_EQ(logger->written().size(), 10000u);

  for (int i = 1; i <= 15000; ++i) logger->log(kLogPlain, nullptr, "burst " + std::to_string(i), true);
  // written() shows what has gone out without releasing held lines, whereas flushed() releases
  // them. Here the first 9,999 lines of the burst are out and the rest are still held in memory.
  auto before = logger->written();
  ASSERT_EQ(before.size(), 10000u + 9999u);
  EXPECT_EQ(parseLine(before.back()).message, "burst 9999");

  auto after = logger->flushed();
  // In order: the 10,000 warm-up lines, the 9,999 written directly, one notice, and the newest
  // held lines from 12000 to 15000, which are 3,001.
  ASSERT_EQ(after.size(), 10000u + 9999u + 1u + 3001u);
  Parsed notice = parseLine(after[19999]);
  EXPECT_EQ(notice.message, "Logging rate was too fast; 1999 lines discarded");
  EXPECT_EQ(notice.classification, "Warning");
  // The notice belongs to no single record, so it hangs directly under the root line.
  EXPECT_EQ(LogLineIdent::logLineIdentifierFromString(notice.identifier)->parent()->description(),
            Logr::rootLogLine()->description());
  EXPECT_EQ(parseLine(after[20000]).message, "burst 12000");
  EXPECT_EQ(parseLine(after.back()).message, "burst 15000");

  // Nothing held: flushing again changes nothing.
  EXPECT_EQ(logger->flushed().size(), after.size());
}

TEST(LogrRateLimit, SlowFloodIsWrittenWhole) {
  auto logger = std::make_shared<CaptureLogr>();
  SteppingClock clock(100);
  logger->setClock(clock.clock());
  for (int i = 0; i < 10000; ++i) logger->log(kLogPlain, nullptr, "first", true);
  // Called for its wait only: the queued records must have been handled before the clock jumps, or
  // some of them would be judged by the later time.
  logger->written();
  // The count reaches 10,000 again after more than 40 seconds of logger time, which is slow enough
  // for the limit to let everything through.
  clock.jump(std::chrono::seconds(40));
  for (int i = 0; i < 10000; ++i) logger->log(kLogPlain, nullptr, "second", true);
  EXPECT_EQ(logger->written().size(), 20000u);
  // Held batches that complete slowly are written out as they complete.
  for (int i = 0; i < 9999; ++i) logger->log(kLogPlain, nullptr, "third", true);
  logger->written();
  clock.jump(std::chrono::seconds(1));
  // This is the 10,000th line since the count last started over and comes after about a second, so
  // it is kept back; the written total stays at 29,999.
  logger->log(kLogPlain, nullptr, "held", true);
  EXPECT_EQ(logger->written().size(), 29999u);
  clock.jump(std::chrono::seconds(10));
  // Together with "held" these make a batch of 2,000. It took over ten seconds to fill, so it goes
  // out without a flush, without a notice and in its original order.
  for (int i = 0; i < 1999; ++i) logger->log(kLogPlain, nullptr, "more", true);
  auto lines = logger->written();
  ASSERT_EQ(lines.size(), 29999u + 2000u);
  EXPECT_EQ(parseLine(lines[29999]).message, "held");
}

TEST_F(SharedCapture, PlaceholdersAreWrittenOncePerKey) {
  LogLine a = Logr::logPlaceholder(kLogWarning, nullptr, "Ignored failures", "test.placeholder");
  // The second call finds the key and returns the earlier line without writing.
  LogLine b = Logr::logPlaceholder(kLogWarning, nullptr, "Ignored failures", "test.placeholder");
  EXPECT_EQ(a, b);
  EXPECT_EQ(Logr::logLineForKey("test.placeholder"), a);
  auto lines = parseAll(capture->flushed());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Ignored failures");
  // A null line removes the key. The keys are kept behind static calls, so they are cleared here
  // to leave nothing for other tests.
  Logr::setLogLine(nullptr, "test.placeholder");
  EXPECT_EQ(Logr::logLineForKey("test.placeholder"), nullptr);
}

TEST_F(SharedCapture, PlaceholderByExceptionKeepsSixtyPerReason) {
  KLException e(KLException::IO, "disk gone");
  LogLine reasonLine;
  // Three levels come out of the 65 calls: one "Problems" line, one line for the reason below it,
  // and the exception records below that, which stop after 60. The call returns the reason's line,
  // not the top one.
  for (int i = 0; i < 65; ++i) reasonLine = Logr::logPlaceholder(kLogWarning, nullptr, "Problems", "test.byexc", &e);
  auto lines = parseAll(capture->flushed());
  auto top = findMessage(lines, "Problems");
  ASSERT_TRUE(top);
  auto reasons = childrenOf(lines, top->identifier);
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0].message, "disk gone");
  EXPECT_EQ(reasons[0].classification, "       ");
  EXPECT_EQ(reasons[0].identifier, reasonLine->description());
  auto records = childrenOf(lines, reasonLine->description());
  EXPECT_EQ(records.size(), 60u);
  for (const auto& record : records) EXPECT_EQ(record.classification, "#debug#");
  Logr::setLogLine(nullptr, "test.byexc");
  // The reason's line is stored under the key and the reason joined without a separator, so it
  // needs a removal of its own.
  Logr::setLogLine(nullptr, "test.byexcdisk gone");
}

TEST_F(SharedCapture, ProcessRecords) {
  LogLine started = Logr::logStartProcess("Tool-3.0.7.7");
  Logr::logStopProcess("Tool-3.0.7.7", 0);
  Logr::logStopProcess("Tool-3.0.7.7", 3);
  auto lines = parseAll(capture->flushed());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].message, "started Tool-3.0.7.7");
  EXPECT_EQ(lines[0].classification, "#debug#");
  auto under = childrenOf(lines, started->description());
  EXPECT_TRUE(findMessage(under, "id: Tool-3.0.7.7"));
  EXPECT_TRUE(findMessage(under, "args:"));
  EXPECT_TRUE(findMessage(under, "uid: " + std::to_string(::getuid())));
  // The two stop records are the last lines written. Status 0 is left out of the message; any
  // status to be seen here is the 3 of the second call.
  EXPECT_EQ(lines[lines.size() - 2].message, "stopping Tool-3.0.7.7");
  EXPECT_EQ(lines.back().message, "stopping Tool-3.0.7.7, exiting with status 3");
}

TEST_F(SharedCapture, ErrorWithMessageCarriesGeneralProblem) {
  ErrorValue error;
  error.domain = "TestDomain";
  error.code = 7;
  // The message is empty and the error carries no description, so the text falls through to the
  // last fallback.
  LogLine line = Logr::logError(kLogFailure, "", error);
  auto lines = parseAll(capture->flushed());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].message, "Unexpected error");
  auto under = childrenOf(lines, line->description());
  ASSERT_FALSE(under.empty());
  EXPECT_EQ(under[0].message, "general problem");
  EXPECT_EQ(under[0].classification, "Details");
}

TEST(LogrWriters, SystemLogWriterAndDiscardingWriter) {
  std::vector<std::pair<SystemLog::Type, std::string>> seen;
  std::mutex mutex;
  // The sink holds references to two locals and so must be taken out again before they end. The
  // lock allows for messages arriving from another thread.
  SystemLog::setSink([&](SystemLog::Type type, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.emplace_back(type, message);
  });
  NSLogLogr system;
  LogLine parent = LogLineIdent::make(nullptr, 5);
  // This writer makes no line identifiers: it returns the parent it was given, null included. The
  // Subrosa record is dropped, as the message list below shows.
  EXPECT_EQ(system.log(kLogSubrosa, parent, "hidden", true), parent);
  EXPECT_EQ(system.log(kLogFailure, parent, "broken", true), parent);
  EXPECT_EQ(system.log(kLogPlain, nullptr, "plain", true), nullptr);

  NullLogr discard;
  // The discarding writer still makes a child identifier under a real parent, so nested callers
  // have something to pass on, but with a null parent it returns null.
  EXPECT_EQ(discard.log(kLogFailure, parent, "gone", true)->description(), "5.1");
  EXPECT_EQ(discard.log(kLogFailure, nullptr, "gone", true), nullptr);
  SystemLog::setSink(nullptr);

  std::lock_guard<std::mutex> lock(mutex);
  std::vector<std::string> messages;
  // The notice about discarded output is left out, so the comparison covers only the records
  // logged above.
  for (auto& [type, message] : seen)
    if (message != "log output is being discarded") messages.push_back(message);
  ASSERT_EQ(messages, (std::vector<std::string>{"broken", "plain"}));
  EXPECT_EQ(seen[0].first == SystemLog::Type::Error || seen[1].first == SystemLog::Type::Error, true);
}

// A command thread may still log while the main thread ends the process: the records'
// common root outlives the exit handlers (under the address sanitizer a freed root
// would end the child with a report instead of status 0).
TEST(LogrShared, ThreadLoggingWhileTheProcessExitsIsSafe) {
  TemporaryFolder home("exit-log");
  // The statement runs in a child process, so its environment change and exit do not touch this
  // one. Closing the shared logger there makes the next record open a log in the temporary folder.
  EXPECT_EXIT(
      {
        ::setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 1);
        Logr::closeSharedLogger();
        Logr::log(kLogDebug, "started");
        std::atomic<bool> logging{false};
        // Each record starts from the root line; taking it alone keeps the thread on
        // the step that meets the exit handlers.
        std::thread([&logging] {
          // Runs until the process ends. The captured flag stays valid because std::exit does not
          // unwind the stack, so the locals of the exiting thread are not destroyed.
          for (;;) {
            LogLine root = Logr::rootLogLine();
            logging = true;
          }
        }).detach();
        while (!logging) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The first use in a new user's folders makes the log folder; what is logged meanwhile
// (the folders made) goes to the log file, and nothing to the system log or console.
TEST(LogrShared, FirstUseInANewFolderKeepsItsOwnRecordsForTheFile) {
  TemporaryFolder home("fresh-log");
  ScopedEnvironment data("XDG_DATA_HOME", home.path() + "/data");
  std::mutex mutex;
  std::vector<std::string> told;
  SystemLog::setSink([&](SystemLog::Type, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex);
    told.push_back(message);
  });
  // Drops a logger made by an earlier test, so that the next line makes one in the new folder.
  Logr::closeSharedLogger();
  auto logger = Logr::shared();
  ASSERT_NE(dynamic_cast<FileLogr*>(logger.get()), nullptr);
  Logr::log(kLogPlain, "first record after");
  // Records are written on the queue; without the flush the file could be read before they arrive.
  logger->flush();
  const std::string folder = home.path() + "/data/kavrell/Library/Logs/Kavrell";
  const std::string text = readFile(folder + "/Kavrell.log");
  Logr::closeSharedLogger();
  SystemLog::setSink(nullptr);
  // The trailing " [" makes sure that this exact folder is meant and not the start of a longer
  // path.
  const size_t made = text.find("Created folder " + folder + " [");
  EXPECT_NE(made, std::string::npos) << text;
  EXPECT_LT(made, text.find("first record after")) << text;
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(told, std::vector<std::string>{});
}

// Threads that ask for the shared logger while the first one is being made wait for the
// file writer; none is served by the stand-in (which would drop or misplace its records).
TEST(LogrShared, ThreadsRacingTheFirstUseAllGetTheFileWriter) {
  // A race may come out right by luck, so it is repeated with a newly closed logger each time.
  for (int round = 0; round < 20; ++round) {
    Logr::closeSharedLogger();
    std::atomic<bool> go{false};
    // Sized before the threads start, so each one writes its own element without a lock and no
    // element moves. The go flag holds all eight back until they exist.
    std::vector<std::shared_ptr<Logr>> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        got[i] = Logr::shared();
      });
    go = true;
    for (auto& thread : threads) thread.join();
    for (const auto& logger : got) {
      EXPECT_NE(dynamic_cast<FileLogr*>(logger.get()), nullptr) << "round " << round;
      // A file writer for each thread is not enough: all must hold the same object, or several
      // writers would have been made.
      EXPECT_EQ(logger, got[0]);
    }
  }
  Logr::closeSharedLogger();
}

}  // namespace
}  // namespace kavrell
