/*
 * Checks the exception through its whole life: the setters fill the details map, then flags,
 * description, log class and error conversion read it back. The archive tests turn an exception
 * into bytes and rebuild it, within one process and through a pipe; they share one sample builder
 * and one comparison helper. Damaged or unsuitable input must still end in a KLException. The last
 * test changes the process-wide mode and logger, so it puts both back before it checks the
 * captured text.
 */
#include "foundation/KLException.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/Archiving.h"
#include "foundation/Logr.h"
#include "foundation/testing/TestSupport.h"
#include "platform/KeyedArchiver.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

TEST(KLExceptionTest, TypedSettersStoreTheirTexts) {
  KLException e(KLException::IO, "read failed");
  // The two hex calls sit on either side of a width change: 0xFFFF is stored unpadded, while
  // 0x10000 is padded to eight digits. The long long form pads even 1 to sixteen.
  e.setHexDetail(0xFFFF, "small")
      .setHexDetail(0x10000, "large")
      .setLongLongHexDetail(1, "wide")
      .setDetail(PlistValue(), "missing")
      .setPackageType(5)
      .setMessage("readAt", "WBFileContent")
      .setVersion(0x30707)
      .setCPath(std::string(2000, 'p').c_str());
  const auto& d = e.details();
  EXPECT_EQ(d.at("small"), PlistValue("0xffff"));
  EXPECT_EQ(d.at("large"), PlistValue("0x00010000"));
  EXPECT_EQ(d.at("wide"), PlistValue("0x0000000000000001"));
  // A null value is stored as text, so the key still shows that the detail was set.
  EXPECT_EQ(d.at("missing"), PlistValue("(nil)"));
  // Type 5 has no name of its own, so the number is kept in the text.
  EXPECT_EQ(d.at("PkgType"), PlistValue("Unknown(5)"));
  EXPECT_EQ(d.at("Message"), PlistValue("[WBFileContent readAt]"));
  // Read as hex digits, 0x30707 splits into 3, 0, 7 and 07, which gives 3.0.7 with build 7 in
  // brackets.
  EXPECT_EQ(d.at("Version"), PlistValue("3.0.7(7)"));
  // The 2000-character path is cut to 1024.
  EXPECT_EQ(d.at("Path").string()->size(), 1024u);
}

TEST(KLExceptionTest, PackageTypeNames) {
  std::pair<int, const char*> table[] = {{0, "Invalid"}, {1, "Data"},   {2, "List"},       {3, "File"},
                                         {4, "Directory"}, {6, "Session"}, {-1, "Unknown(-1)"}};
  for (auto [type, name] : table) EXPECT_EQ(KLException::getNameForPackageType(type), name) << type;
}

TEST(KLExceptionTest, SystemStatusSetters) {
  KLException e("IO", "x");
  // Status 0 means no error for these two setters, so they store nothing, not even a description.
  e.setOSErr(0).setSecurityErr(0);
  EXPECT_TRUE(e.details().empty());
  // setPOSIXErr differs: 0 is stored like any other code, together with a description.
  e.setPOSIXErr(0);
  EXPECT_EQ(e.details().at("POSIXErr"), PlistValue(0));
  EXPECT_TRUE(e.details().at("ErrDescription").isString());

  KLException io = KLException::ioOSErr(-36, "write failed", "FSWrite");
  EXPECT_EQ(io.details().at("OSErr"), PlistValue(-36));
  // A status without a known text still gets a description, so readers of the details find the
  // key.
  EXPECT_EQ(io.details().at("ErrDescription"), PlistValue("Unknown"));
  EXPECT_EQ(io.details().at("API"), PlistValue("FSWrite"));

  // Set directly before the factory reads it, because a library call in between could change
  // errno.
  errno = ENOENT;
  KLException missing = KLException::ioErrnoWithReason("open failed");
  EXPECT_EQ(missing.name(), "IO");
  EXPECT_EQ(missing.details().at("POSIXErr"), PlistValue(ENOENT));
  EXPECT_EQ(missing.details().at("ErrDescription"), PlistValue(strerror(ENOENT)));
}

TEST(KLExceptionTest, SetErrorSpreadsTheErrorValue) {
  // One error value fills several details: the code goes under POSIXErr, the failure reason under
  // Error, the system's text under Description, and the whole value under .Error.
  ErrorValue posix{ErrorValue::kPOSIXDomain, EACCES, {{ErrorValue::kLocalizedFailureReasonKey, "no access"}}};
  KLException e = KLException::error(&posix, "IO", "open failed");
  EXPECT_EQ(e.details().at("POSIXErr"), PlistValue(EACCES));
  EXPECT_EQ(e.details().at("Error"), PlistValue("no access"));
  EXPECT_EQ(e.details().at("Description"), PlistValue(strerror(EACCES)));
  ASSERT_NE(errorValueFromPlist(e.details().at(".Error")), nullptr);
  EXPECT_EQ(errorValueFromPlist(e.details().at(".Error"))->code, EACCES);

  // For the URL domain the failing address takes the place of a file path.
  ErrorValue url{ErrorValue::kURLDomain, -1100, {{ErrorValue::kURLErrorFailingURLStringKey, "https://host/x"}}};
  EXPECT_EQ(KLException::error(&url, "IPC", "x").details().at("Path"), PlistValue("https://host/x"));
  // A null error is accepted and adds no details.
  EXPECT_TRUE(KLException::error(nullptr, "IPC", "x").details().empty());
}

TEST(KLExceptionTest, FlagsAndSoftness) {
  KLException e("Data", "bad");
  e.setSoft(true).setSoft(false);
  EXPECT_FALSE(e.isSoft());
  EXPECT_TRUE(e.isHard());
  // hasFlag judges the stored value and not only the key: the text "yes" counts as set, the number
  // 0 does not.
  e.setDetail("yes", ".Odd").setDetail(0, ".Zero").setFlag(".DataBad");
  EXPECT_TRUE(e.hasFlag(".Odd"));
  EXPECT_FALSE(e.hasFlag(".Zero"));
  EXPECT_FALSE(e.hasFlag(".Absent"));
  // Clearing keeps the key in the map with a value that reads as unset, so code that tests for a
  // flag must call hasFlag and not look for the key.
  EXPECT_TRUE(e.clearFlag(".DataBad").details().count(".DataBad"));
  EXPECT_FALSE(e.hasFlag(".DataBad"));
  EXPECT_EQ(asSoftException(e), nullptr);
  // The result points at the exception passed in, not at a copy, so it is valid only as long as
  // that exception.
  EXPECT_EQ(asSoftException(e.setSoft(true)), &e);
}

TEST(KLExceptionTest, Description) {
  EXPECT_EQ(KLException("Syntax", "bad path").description(), "<Syntax> bad path");
  KLException e("IO", "read failed");
  e.setDetail("a b", "spaced").setDetail("ab", "plain").setFlag(".Busy").setDetail(7, "n");
  // Details come out in key order, not in the order they were set. Text with a space is quoted,
  // and keys that begin with a full stop are left out.
  EXPECT_EQ(e.description(), "<IO> read failed { n=7, plain=ab, spaced='a b' }");
  EXPECT_STREQ(e.what(), e.description().c_str());
  // With only a flag present, the braces are dropped too.
  EXPECT_EQ(KLException("IO", "x").setFlag(".Busy").description(), "<IO> x");
}

TEST(KLExceptionTest, LogClassifications) {
  std::pair<const char*, int> table[] = {{"Info", 0}, {"Cancel", 3}, {"Security", 4}, {"Bug", 9}, {"IO", 5},
                                         {"Other", 5}};
  for (auto [name, level] : table) EXPECT_EQ(KLException(name, "").preferredLogClass(), level) << name;
  // An explicit class wins over the one derived from the name, here 2 over 9.
  EXPECT_EQ(KLException("Bug", "").setPreferredLogClass(2).preferredLogClass(), 2);
  // A foreign exception gets 5, the same class as an unknown name such as Other.
  EXPECT_EQ(KLException::preferredLogClassForException(std::runtime_error("x")), 5);
  EXPECT_EQ(KLException::logClassificationForDetailKey("Path"), 6);
  EXPECT_EQ(KLException::logClassificationForDetailKey("Cause"), 9);
  EXPECT_EQ(KLException::logClassificationForDetailKey("attributeSet"), 7);
  EXPECT_EQ(KLException::logClassificationForDetailKey(".Explain"), 8);
}

TEST(KLExceptionTest, AsError) {
  // The POSIXErr detail selects the domain and the code, and the reason becomes the failure
  // reason.
  ErrorValue io = KLException("IO", "denied").setPOSIXErr(13).setStrPath("/a/b").asError();
  EXPECT_EQ(io.domain, ErrorValue::kPOSIXDomain);
  EXPECT_EQ(io.code, 13);
  EXPECT_EQ(io.userInfo.at(ErrorValue::kFilePathKey), PlistValue("/a/b"));
  EXPECT_EQ(io.localizedFailureReason(), "denied");

  // With no system code the exception's own name serves as domain and the code is -1.
  ErrorValue syntax = KLException("Syntax", "no such layer").setDetail("assist", ".Help").asError();
  EXPECT_EQ(syntax.domain, "Syntax");
  EXPECT_EQ(syntax.code, -1);
  EXPECT_EQ(syntax.localizedDescription(), "Syntax error: no such layer");
  EXPECT_EQ(syntax.userInfo.at(ErrorValue::kHelpAnchorKey), PlistValue("assist"));

  ErrorValue inner{"Custom", 77, {{"extra", 1}}};
  // The wrapped error wins over a code set later: the result is Custom 77, not POSIX 5, and its
  // user information survives.
  ErrorValue wrapped = KLException::error(&inner, "IPC", "lost").setPOSIXErr(5).asError();
  EXPECT_EQ(wrapped.domain, "Custom");
  EXPECT_EQ(wrapped.code, 77);
  EXPECT_EQ(wrapped.userInfo.at("extra"), PlistValue(1));
}

TEST(KLExceptionTest, AssertRaisesBug) {
  try {
    KLThrowAssert("castCheck", "node", "Tree.cpp", 12, "object %s isa %s@%p; expected %s", "x", "Leaf",
                  static_cast<void*>(nullptr), "Branch");
    FAIL();
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "Bug");
    // Only the start is compared, since the text that %p prints for a null pointer depends on the
    // platform. rfind with position 0 can match only at the beginning.
    EXPECT_EQ(e.reason().rfind("object x isa Leaf@", 0), 0u);
    EXPECT_EQ(e.details().at("Line"), PlistValue(12));
  }
}

TEST(KLExceptionTest, CapturesReturnAddresses) {
  // The exception is never thrown here, so the addresses must come from its construction.
  EXPECT_FALSE(KLException("IO", "x").returnAddresses().empty());
}

// Must build equal details on every call, because the process test compares an exception made in
// the child with one made in the parent.
KLException richException() {
  ErrorValue error{ErrorValue::kPOSIXDomain, EIO, {{"note", "disk"}}};
  KLException cause("IO", "read failed");
  // The position needs more than 32 bits, so a narrowing in the archive would show.
  cause.setPOSIXErr(EIO).setFilePosition(1ull << 40).setFlag(".EOF");
  KLException e = KLException::error(&error, "Data", "record damaged");
  e.setCause(cause)
      .setFlag(".DataBad")
      .setSoft(true)
      .setStrPath(std::string("/vol/caf\xe9", 9))  // a raw file name, not UTF-8
      .setDetail(PlistDictionary{{"list", PlistArray{1, "two", PlistData{3}}}, {"when", PlistDate{}}}, "nested")
      .setPackageNumber(0xFFFFFF00u)
      .setExplanation("datawrio");
  return e;
}

void expectSameException(const KLException& back, const KLException& original) {
  EXPECT_EQ(back.name(), original.name());
  EXPECT_EQ(back.reason(), original.reason());
  // Wrapping both maps in a PlistValue compares them as a whole, nested values included. Return
  // addresses are not compared.
  EXPECT_EQ(PlistValue(back.details()), PlistValue(original.details()));
}

TEST(KLExceptionTest, ArchiveRoundTripKeepsEverything) {
  KLException original = richException();
  KLException back = exceptionFromData(dataForException(original));
  expectSameException(back, original);
  const KLException* cause = exceptionFromPlist(back.details().at("Cause"));
  ASSERT_NE(cause, nullptr);
  EXPECT_TRUE(cause->hasFlag(".EOF"));
  EXPECT_EQ(cause->details().at("Position").unsignedValue(), 1ull << 40);
  ASSERT_NE(errorValueFromPlist(back.details().at(".Error")), nullptr);
  EXPECT_EQ(errorValueFromPlist(back.details().at(".Error"))->userInfo.at("note"), PlistValue("disk"));
  EXPECT_TRUE(back.isSoft());
}

TEST(KLExceptionTest, ArchiveCrossesAProcessBoundary) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ChildProcess child([&] {
    close(fds[0]);
    PlistData data = dataForException(richException());
    size_t done = 0;
    while (done < data.size()) {
      // write may accept only part of the data, so the loop continues from what was taken. A
      // failure becomes exit status 1, which the parent checks.
      ssize_t n = write(fds[1], data.data() + done, data.size() - done);
      if (n <= 0) return 1;
      done += size_t(n);
    }
    return 0;
  });
  // The parent must close its own write end, or read would never report end of file and the loop
  // below would hang.
  close(fds[1]);
  PlistData received;
  uint8_t buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) received.insert(received.end(), buffer, buffer + n);
  close(fds[0]);
  // Wait only after draining the pipe: a child blocked on a full pipe could not exit.
  ASSERT_EQ(child.wait(), 0);
  expectSameException(exceptionFromData(received), richException());
}

TEST(KLExceptionTest, UntrustedArchiveDataGivesKLException) {
  PlistData good = dataForException(richException());
  // Empty data, a single byte, and an archive cut to its first third.
  std::vector<PlistData> inputs = {{}, PlistData{'x'}, PlistData(good.begin(), good.begin() + good.size() / 3)};
  PlistData flipped = good;
  // XOR with a non-zero value changes each byte it touches, here every seventh from offset 40.
  for (size_t i = 40; i < flipped.size(); i += 7) flipped[i] ^= 0x5A;
  inputs.push_back(flipped);
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Another exception type escaping the decoder would fail this as well.
    EXPECT_THROW(exceptionFromData(inputs[i]), KLException) << i;
  }
  // An archive that claims the exception class but holds fields of the wrong kinds.
  class Impostor : public PlistObject {
   public:
    std::string className() const override { return "KLException"; }
    std::string description() const override { return "impostor"; }
    void encodeWithCoder(KeyedArchiver& coder) const override {
      coder.encodeObject("IO", "NSName");
      coder.encodeObject("not a dictionary", "NSUserInfo");
    }
  };
  EXPECT_THROW(exceptionFromData(KeyedArchiver::archivedData(PlistObjectRef(std::make_shared<Impostor>()))),
               KLException);
  // A well-formed archive of something else is not an exception.
  try {
    exceptionFromData(KeyedArchiver::archivedData(PlistValue("text")));
    // FAIL returns from the test and does not throw, so the handler below does not swallow it.
    FAIL();
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "Data");
  }
}

TEST(KLExceptionTest, UnarchivableDetailRaisesBug) {
  class Opaque : public PlistObject {
   public:
    std::string className() const override { return "Opaque"; }
    std::string description() const override { return "opaque"; }
    // Fails in its own words: the encoder must add its reason and error value.
    void encodeWithCoder(KeyedArchiver&) const override { throw KLException("Bug", "opaque field refused"); }
  };
  KLException e("IO", "x");
  e.setObject(PlistObjectRef(std::make_shared<Opaque>()));
  try {
    // The object was stored without complaint; the failure appears only when the details are
    // encoded.
    dataForException(e);
    FAIL();
  } catch (const KLException& failure) {
    EXPECT_EQ(failure.name(), "Bug");
    EXPECT_EQ(failure.reason(), "cannot encode object");
    auto error = failure.details().find(".Error");
    ASSERT_NE(error, failure.details().end());
    const ErrorValue* archiving = errorValueFromPlist(error->second);
    ASSERT_NE(archiving, nullptr);
    EXPECT_EQ(archiving->domain, kArchivingErrorDomain);
    EXPECT_EQ(archiving->code, kArchivingEncodeError);
    // The outer reason is fixed, so the object's own words must survive in the description of the
    // attached error.
    EXPECT_NE(archiving->userInfo.at(ErrorValue::kLocalizedDescriptionKey).stringValue().find("opaque field refused"),
              std::string::npos);
  }
}

TEST(KLExceptionTest, PerilousModeLogsInsteadOfRaising) {
  KLException e("IO", "first ignored");
  EXPECT_THROW(e.raiseOrPersist(), KLException);

  // Kept so that later tests in this process get their logger back.
  auto previous = Logr::shared();
  auto logger = std::make_shared<CaptureLogr>();
  Logr::setSharedLogger(logger);
  // The heading is written once per process: forget an earlier run's.
  Logr::setLogLine(nullptr, "ShePersisted");
  setPerilousExceptionsMode(true);
  EXPECT_NO_THROW(e.raiseOrPersist());
  EXPECT_NO_THROW(KLException("IO", "second ignored").raiseOrPersist());
  // The mode is process-wide; left on, it would stop later tests from seeing raised exceptions.
  setPerilousExceptionsMode(false);
  // Flush while the capturing logger is still the shared one, so that its text is complete before
  // it is read.
  Logr::shared()->flush();
  Logr::setSharedLogger(previous);

  const std::string text = logger->text();
  auto first = text.find("Ignored failures");
  ASSERT_NE(first, std::string::npos) << text;
  // Two failures were logged, but a search past the first heading must find no second one.
  EXPECT_EQ(text.find("Ignored failures", first + 1), std::string::npos) << text;
  EXPECT_NE(text.find("first ignored"), std::string::npos) << text;
  EXPECT_NE(text.find("second ignored"), std::string::npos) << text;
}

}  // namespace
}  // namespace kavrell
