/*
 * Tests the stored form and the behaviour of the action verbs. A table of sample verbs is
 * archived, checked field by field and decoded again, while archives made by hand imitate older,
 * incomplete or wrongly typed documents. The plain tests at the end need no archive: they cover
 * command names, descriptions, validity and stack renames sent through the notification center.
 */
#include "actions/ActionVerb.h"

#include <gtest/gtest.h>

#include <functional>

#include "actions/ActionsRegistration.h"
#include "actions/CaptureVerb.h"
#include "actions/MergeVerb.h"
#include "actions/RepairVerb.h"
#include "actions/StackVerb.h"
#include "actions/testing/ActionCodingSupport.h"
#include "catalog/layer/NumberedLayerPicker.h"
#include "catalog/layer/RollingLayerPicker.h"
#include "foundation/KLException.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using Fields = std::map<std::string, std::string>;

class ActionVerbCoding : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, because decoding by class name needs the
  // registered classes.
  static void SetUpTestSuite() { registerActionClasses(); }
};

std::shared_ptr<CaptureVerb> captureOf(const std::vector<std::string>& paths) {
  auto verb = std::make_shared<CaptureVerb>();
  for (const auto& path : paths) verb->captureSet()->addPath(WBPath::pathWithPath(path));
  return verb;
}

// One row of the round-trip table. make is a function, so the verb is built inside the test, and
// fields maps each expected key to the type it is stored with.
struct VerbCase {
  const char* name;
  std::function<ActionVerb::Ref()> make;
  Fields fields;
};

// Most rows set values that differ from a new verb's, so a field lost on the way shows up as a
// difference. Fields left alone are expected too: the unset stackName is stored as nil, and the
// capture row lists revisionist although it is never set.
std::vector<VerbCase> everyVerb() {
  return {
      {"base", [] { return std::make_shared<ActionVerb>(); }, {}},
      {"compact", [] { return std::make_shared<CompactVerb>(); }, {}},
      {"verify", [] { return std::make_shared<VerifyVerb>(); }, {}},
      {"capture",
       [] {
         auto verb = captureOf({"/srv/photos", "/home/alice"});
         verb->setDisableDeDup(true);
         verb->setPostVerify(true);
         return verb;
       },
       {{"urls", "MinimalItemArray"}, {"nodedup", "bool"}, {"revisionist", "bool"}, {"verify", "bool"}}},
      {"merge",
       [] {
         auto picker = std::make_shared<RollingLayerPicker>();
         picker->setKeepCount(4);
         return std::make_shared<MergeVerb>(picker);
       },
       {{"picker", "RollingLayerPicker"}}},
      {"repair",
       [] {
         auto verb = std::make_shared<RepairVerb>();
         verb->setRecoverCorruptFiles(true);
         return verb;
       },
       {{"reindex", "bool"}, {"lostfiles", "bool"}, {"corruptfiles", "bool"}}},
      {"stack",
       [] {
         auto verb = std::make_shared<StackVerb>();
         verb->setStackID("5E1A");
         return verb;
       },
       {{"stack", "NSString"}, {"stackName", "nil"}}},
      {"cascade",
       [] {
         auto verb = std::make_shared<CascadeVerb>();
         verb->setStackID("5E1A");
         verb->setStackDisplayName("Offsite");
         verb->setPostVerify(true);
         return verb;
       },
       {{"stack", "NSString"}, {"stackName", "NSString"}, {"verify", "bool"}}},
      {"audit",
       [] {
         auto verb = std::make_shared<VerifyStackVerb>();
         verb->setStackID("5E1A");
         verb->setVerificationLevel(3);
         return verb;
       },
       {{"stack", "NSString"}, {"stackName", "nil"}, {"lvl", "integer"}}},
  };
}

TEST_F(ActionVerbCoding, EveryVerbRoundTripsWithItsKeysAndTypes) {
  for (const auto& test : everyVerb()) {
    SCOPED_TRACE(test.name);
    ActionVerb::Ref verb = test.make();
    PlistData data = KeyedArchiver::archivedData(PlistObjectRef(verb), true);
    // Checks the archive itself: a key renamed in both the encoder and the decoder would still
    // survive the round trip but would no longer match existing documents.
    EXPECT_EQ(testing::archivedFields(data, verb->className()), test.fields);
    PlistObjectRef back = testing::archivedRoundTrip(verb, ActionVerb::verbClasses());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->className(), verb->className());
    EXPECT_TRUE(back->isEqual(*verb));
    // Compares the text as well, which would catch a difference that isEqual does not look at.
    EXPECT_EQ(mutableVerb(PlistValue(back))->displayDescription(), verb->displayDescription());
  }
}

// A verb archived by hand: the class name and whatever fields the test gives it.
class HandMadeVerb : public PlistObject {
 public:
  // The archive takes its class name from className, so the data claims to be a real verb while
  // fields writes whatever the test wants.
  HandMadeVerb(std::string name, std::function<void(KeyedArchiver&)> fields)
      : name_(std::move(name)), fields_(std::move(fields)) {}
  std::string className() const override { return name_; }
  std::string description() const override { return name_; }
  void encodeWithCoder(KeyedArchiver& coder) const override { fields_(coder); }

 private:
  std::string name_;
  std::function<void(KeyedArchiver&)> fields_;
};

// Archives the handmade object and decodes it as the verb it claims to be. Decoding errors pass
// through to the caller, which the test of wrongly typed fields relies on.
ActionVerb::Ref decodedVerb(const std::string& name, std::function<void(KeyedArchiver&)> fields) {
  PlistData data = KeyedArchiver::archivedData(PlistObjectRef(std::make_shared<HandMadeVerb>(name, std::move(fields))));
  return mutableVerb(KeyedUnarchiver::unarchivedValue(data, ActionVerb::verbClasses()));
}

TEST_F(ActionVerbCoding, OlderCaptureItemsAreReadOnlyWithoutUrls) {
  testing::TemporaryFolder folder;
  auto legacy = decodedVerb(CaptureVerb::kClassName, [&](KeyedArchiver& coder) {
    coder.encodeObject(PlistArray{folder.path(), PlistObjectRef(std::make_shared<ArchivedURL>("file:///srv/a%20b")),
                                  "relative/name"},
                       "items");
  });
  auto capture = std::dynamic_pointer_cast<CaptureVerb>(legacy);
  ASSERT_TRUE(capture);
  // Three items give two paths: the plain path is kept, the URL is decoded from a%20b to "a b",
  // and the relative name is dropped.
  EXPECT_EQ(capture->captureSet()->stringPaths(), (std::vector<std::string>{folder.path(), "/srv/a b"}));
  EXPECT_TRUE(capture->isValid());

  auto both = std::dynamic_pointer_cast<CaptureVerb>(decodedVerb(CaptureVerb::kClassName, [&](KeyedArchiver& coder) {
    coder.encodeObject(PlistObjectRef(std::make_shared<MinimalItemArray>(std::vector{WBPath::pathWithPath("/u")})),
                       "urls");
    coder.encodeObject(PlistArray{"/legacy"}, "items");
  }));
  // With both keys present only urls counts, so /legacy does not appear.
  EXPECT_EQ(both->captureSet()->stringPaths(), std::vector<std::string>{"/u"});
}

// A new audit verb starts at level 1, but a document without lvl must decode to 0. Keeping the
// constructor's 1 would hide that the field was missing.
TEST_F(ActionVerbCoding, DecodedVerbsHaveTheStoredValuesNotANewVerbsDefaults) {
  EXPECT_EQ(std::make_shared<VerifyStackVerb>()->verificationLevel(), 1);
  auto audit = std::dynamic_pointer_cast<VerifyStackVerb>(decodedVerb(VerifyStackVerb::kClassName, [](KeyedArchiver&) {}));
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->verificationLevel(), 0);
  EXPECT_FALSE(audit->isValid());
}

TEST_F(ActionVerbCoding, AFieldOfAnotherTypeRefusesTheVerb) {
  // Each case writes a single field of the wrong type. The lvl case is an integer, but 1 << 40
  // does not fit the signed 32-bit range; the reindex case is a real number where a boolean or
  // integer is needed.
  const std::vector<std::pair<const char*, std::function<void(KeyedArchiver&)>>> cases{
      {CaptureVerb::kClassName, [](KeyedArchiver& c) { c.encodeObject("yes", "nodedup"); }},
      {CaptureVerb::kClassName, [](KeyedArchiver& c) { c.encodeObject("/a", "urls"); }},
      {CaptureVerb::kClassName, [](KeyedArchiver& c) { c.encodeObject("/a", "items"); }},
      {RepairVerb::kClassName, [](KeyedArchiver& c) { c.encodeDouble(1.5, "reindex"); }},
      {StackVerb::kClassName, [](KeyedArchiver& c) { c.encodeInt64(7, "stack"); }},
      {CascadeVerb::kClassName, [](KeyedArchiver& c) { c.encodeObject(PlistData{1}, "stackName"); }},
      {VerifyStackVerb::kClassName, [](KeyedArchiver& c) { c.encodeInt64(int64_t(1) << 40, "lvl"); }},
      {MergeVerb::kClassName, [](KeyedArchiver& c) { c.encodeObject(PlistArray{}, "picker"); }},
  };
  for (const auto& [name, fields] : cases) {
    SCOPED_TRACE(name);
    try {
      decodedVerb(name, fields);
      ADD_FAILURE() << "verb accepted";
    } catch (const KLException& e) {
      // A refusal may arrive as either exception type, and both must carry the name Data. Any
      // other exception leaves the loop and fails the test.
      EXPECT_EQ(e.name(), KLException::Data);
    } catch (const PlistError& e) {
      EXPECT_EQ(e.name(), "Data");
    }
  }
}

TEST(ActionVerb, NamesDescriptionsAndValidity) {
  auto repair = std::make_shared<RepairVerb>();
  EXPECT_EQ(repair->commandName(), "repair");
  // The reindex-only option changes both the command that runs and the text shown for it.
  repair->setReindexOnly(true);
  EXPECT_EQ(repair->commandName(), "reindex");
  EXPECT_EQ(repair->displayDescription(), "Reindex");

  EXPECT_EQ(std::make_shared<CaptureVerb>()->displayDescription(), "Capture nothing");
  EXPECT_FALSE(std::make_shared<CaptureVerb>()->isValid());
  EXPECT_EQ(captureOf({"/srv/photos"})->displayDescription(), "Capture photos");
  // One path is described by its last component, several only by their count.
  EXPECT_EQ(captureOf({"/", "/srv/photos"})->displayDescription(), "Capture 2 items");
  // The volume's name depends on the machine, so only the start is compared: rfind with position 0
  // finds a match only at the beginning.
  EXPECT_EQ(captureOf({"/"})->displayDescription().rfind("Capture volume ", 0), 0u);

  EXPECT_FALSE(std::make_shared<MergeVerb>()->isValid());
  EXPECT_TRUE(std::make_shared<MergeVerb>(NumberedLayerPicker::layerPickerWithLayerNumber(1, 2))->isValid());

  auto cascade = std::make_shared<CascadeVerb>();
  EXPECT_EQ(cascade->displayDescription(), "Cascade to stack");
  EXPECT_FALSE(cascade->isValid());
  // The key form uses "na" for no stack. Setting "na" again must therefore clear the ID and not
  // store it as a name.
  EXPECT_EQ(cascade->stackIDKey(), "na");
  cascade->setStackIDKey("ABC");
  EXPECT_TRUE(cascade->isValid());
  cascade->setStackIDKey("na");
  EXPECT_FALSE(cascade->stackID());
  EXPECT_EQ(std::make_shared<ActionVerb>()->description().rfind("ActionVerb.0x", 0), 0u);
}

// The notification carries 5E1A-77 while the verb holds 5e1a-77, so the match must ignore case.
// The verb of stack 0000 has to keep its name. The results are checked straight after the post, so
// the change must already have been delivered by then.
TEST(ActionVerb, AStackRenameReachesTheVerbsOfThatStackInAnyCase) {
  auto audit = std::make_shared<VerifyStackVerb>();
  audit->setStackID("5e1a-77");
  auto other = std::make_shared<CascadeVerb>();
  other->setStackID("0000");
  other->setStackDisplayName("Kept");
  NotificationCenter::defaultCenter().post(StackVerb::kStackNameDidChange, {},
                                           {{"stack", "5E1A-77"}, {"name", "Vault"}});
  EXPECT_EQ(audit->displayDescription(), "Audit Vault");
  EXPECT_EQ(other->stackDisplayName(), "Kept");
}

}  // namespace
}  // namespace kavrell
