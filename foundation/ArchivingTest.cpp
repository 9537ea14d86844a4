/*
 * Sends values through the encoding and decoding functions and checks that they come back equal,
 * or fail with the right exception. Note stands for an archived class: it is registered once for
 * the suite, encodes three fields and reads them back through the typed decoders. Tests that
 * expect a log line, or none, run their code inside logOf, which swaps the shared logger for the
 * duration.
 */
#include "foundation/Archiving.h"

#include <gtest/gtest.h>

#include "foundation/Logr.h"
#include "foundation/testing/TestSupport.h"
#include "platform/PropertyList.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

using namespace std::chrono;

// A record whose decoder reads its fields through the typed secure decoders.
class Note : public PlistObject {
 public:
  // The fields are untyped values, so a test can store a title of the wrong class; it encodes
  // normally and is refused only when decoded.
  Note(PlistValue title, PlistValue when, PlistValue body) : title_(title), when_(when), body_(body) {}
  // Must equal the name given to registerArchivedClass below, which ties the archived class to its
  // decoder.
  std::string className() const override { return "ArchivingTestNote"; }
  std::string description() const override { return "note " + title_.description(); }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeObject(title_, "title");
    coder.encodeObject(when_, "when");
    coder.encodeObject(body_, "body");
  }
  // Unarchiving creates a new object, so the round-trip checks depend on comparing fields and not
  // identity.
  bool isEqual(const PlistObject& other) const override {
    auto o = dynamic_cast<const Note*>(&other);
    return o && o->title_ == title_ && o->when_ == when_ && o->body_ == body_;
  }
  static PlistObjectRef decode(KeyedUnarchiver& coder) {
    auto title = decodeStringObjectForKey(coder, "title");
    auto when = decodeDateObjectForKey(coder, "when");
    auto body = decodeDataObjectForKey(coder, "body");
    // A field that decoded as nothing becomes an empty value again, so a note with empty fields
    // equals its decoded copy.
    return std::make_shared<Note>(title ? PlistValue(*title) : PlistValue(), when ? PlistValue(*when) : PlistValue(),
                                  body ? PlistValue(*body) : PlistValue());
  }

 private:
  PlistValue title_, when_, body_;
};

// The date and bytes are fixed, so two of these notes are equal exactly when their titles are.
PlistValue note(PlistValue title) {
  return PlistObjectRef(std::make_shared<Note>(title, PlistDate(seconds(1000)), PlistData{1, 2}));
}

class ArchivingTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, as the decoder has to be known before a note is
  // unarchived.
  static void SetUpTestSuite() { registerArchivedClass("ArchivingTestNote", {"NSObject"}, Note::decode); }

  // Runs body with the log captured and answers what was written.
  template <typename Body>
  static std::string logOf(Body body) {
    // The previous logger is kept and put back so that later tests log as before. The body has to
    // return normally, because the restore comes after it.
    auto previous = Logr::shared();
    auto logger = std::make_shared<CaptureLogr>();
    Logr::setSharedLogger(logger);
    body();
    // Flushed while the capturing logger is still installed, so that pending lines reach it before
    // its text is read.
    Logr::shared()->flush();
    Logr::setSharedLogger(previous);
    return logger->text();
  }
};

TEST_F(ArchivingTest, EncodedDictionarySurvivesAPropertyListFile) {
  // Covers each path of the encoder: kept values, raw data, objects, an exception, and objects
  // nested in an array and in a dictionary inside it. "raw" ends in the byte 0xe9, which is not
  // valid UTF-8 on its own, so that string is archived instead of kept.
  PlistDictionary original{
      {"name", "archive"},
      {"count", 3},
      {"when", PlistDate(seconds(1700000000))},
      {"blob", PlistData{0, 1, 2}},
      {"note", note("first")},
      {"cause", plistValueForException(KLException("IO", "x").setPOSIXErr(5))},
      {"raw", std::string("caf\xe9", 4)},
      {"list", PlistArray{note("second"), 4, PlistDictionary{{"deep", note("third")}}}},
  };
  PlistDictionary encoded = dictionaryEncodingNonSerializableObjects(original);
  EXPECT_TRUE(encoded.at("note").data());
  EXPECT_TRUE(encoded.at("blob").data());  // data is archived too, so it comes back as data
  EXPECT_EQ(encoded.at("name"), PlistValue("archive"));

  // Writing real XML and reading it back proves that the encoded dictionary holds only what a
  // property list accepts.
  PlistValue fromFile = propertyListFromData(dataFromPropertyList(encoded, PropertyListFormat::XML));
  ASSERT_TRUE(fromFile.dictionary());
  PlistDictionary decoded = dictionaryDecodingSerializableObjects(*fromFile.dictionary());
  for (const auto& [key, value] : original) EXPECT_EQ(decoded.at(key), value) << key;
}

TEST_F(ArchivingTest, PlainDataStaysDataWithOneDebugLineForDictionaries) {
  // Three bytes that are no keyed archive: decoding fails, the bytes are kept, and the log line
  // reports length 3 with the key.
  PlistData plain{'n', 'o', 't'};
  PlistDictionary decoded;
  std::string log = logOf([&] { decoded = dictionaryDecodingSerializableObjects({{"thumb", plain}}); });
  EXPECT_EQ(decoded.at("thumb"), PlistValue(plain));
  EXPECT_NE(log.find("unable to decode data object of length 3 for key 'thumb'"), std::string::npos) << log;

  PlistArray array;
  log = logOf([&] { array = arrayDecodingSerializedObjects({plain}); });
  EXPECT_EQ(array.at(0), PlistValue(plain));
  // Array elements are kept in the same way but without a log line.
  EXPECT_EQ(log.find("unable to decode"), std::string::npos) << log;
}

TEST_F(ArchivingTest, StringifyingReplacesOnlyTopLevelObjects) {
  PlistDictionary nested{{"inner", note("n")}};
  PlistDictionary result = dictionaryStringifyingNonSerializableObjects(
      {{"object", note("top")}, {"nested", nested}, {"none", PlistValue()}, {"n", 1}});
  EXPECT_EQ(result.at("object"), PlistValue("note top"));
  // The inner note is still an object after the call, so a result with nested containers is not
  // necessarily fit for a property list. An empty value, by contrast, becomes the text "(null)".
  EXPECT_EQ(result.at("nested"), PlistValue(nested));
  EXPECT_EQ(result.at("none"), PlistValue("(null)"));
  EXPECT_EQ(arrayStringifyingNonSerializableObjects({note("a"), "b"}), (PlistArray{"note a", "b"}));
}

TEST_F(ArchivingTest, SecureUnarchivingFailuresAreBugsWithTheError) {
  PlistData number = dataForRootObject(5);
  EXPECT_EQ(archivedObjectOfClass(number, "NSNumber"), PlistValue(5));
  try {
    archivedObjectOfClass(number, "NSString");
    // FAIL() records the failure and returns from the test without throwing a KLException, so the
    // catch below sees only the expected one.
    FAIL();
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "Bug");
    EXPECT_EQ(e.reason(), "invalid archive data");
    // Asserted, not just expected, because the next line dereferences the pointer.
    ASSERT_NE(errorValueFromPlist(e.details().at(".Error")), nullptr);
    EXPECT_EQ(errorValueFromPlist(e.details().at(".Error"))->domain, kArchivingErrorDomain);
  }
  EXPECT_THROW(archivedObjectOfClasses(PlistData{1, 2, 3}, {"NSNumber"}), KLException);
  // Unrestricted reading of damaged data is a data failure.
  try {
    archivedObject(PlistData{1, 2, 3});
    FAIL();
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "Data");
  }
}

TEST_F(ArchivingTest, TypedDecodersRefuseFieldsOfAnotherClass) {
  PlistData good = dataForRootObject(note("t"), true);
  // Only the note's class is named; the classes of its fields are allowed by the typed decoders
  // inside Note::decode.
  EXPECT_EQ(archivedObjectOfClass(good, "ArchivingTestNote"), note("t"));
  // The title is the number 7, which decodeStringObjectForKey refuses, and that failure ends the
  // decoding of the whole note.
  PlistValue wrong = PlistObjectRef(std::make_shared<Note>(7, PlistValue(), PlistValue()));
  EXPECT_THROW(archivedObjectOfClass(dataForRootObject(wrong), "ArchivingTestNote"), KLException);
  // Absent fields decode as nothing.
  PlistValue empty = PlistObjectRef(std::make_shared<Note>(PlistValue(), PlistValue(), PlistValue()));
  EXPECT_EQ(archivedObject(dataForRootObject(empty)), empty);
}

TEST_F(ArchivingTest, EncodingFailuresAreBugsWithTheError) {
  // Overrides the class name with one that is never registered, so encoding it with secure coding
  // requested fails and reaches the re-raise in dataForRootObject.
  class Unregistered : public Note {
   public:
    Unregistered() : Note(1, 2, 3) {}
    std::string className() const override { return "Unregistered"; }
  };
  try {
    dataForRootObject(PlistObjectRef(std::make_shared<Unregistered>()), true);
    FAIL();
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "Bug");
    EXPECT_EQ(e.reason(), "cannot encode object");
    EXPECT_NE(errorValueFromPlist(e.details().at(".Error")), nullptr);
  }
}

}  // namespace
}  // namespace kavrell
