/*
 * Checks that every kind of condition survives a keyed archive and that badly typed or foreign
 * data is refused with a data error. The fixture registers the decoders once, then archives and
 * unarchives through the same allowed class names that documents use. To see how parameters were
 * really stored, it also walks the raw binary archive with libplist, independently of the
 * unarchiver. The refusal cases are fed by a forged object that writes parameters a real condition
 * would not.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <functional>

#include "actions/ActionCondition.h"
#include "actions/ApplicationCondition.h"
#include "actions/LoginCondition.h"
#include "actions/PowerCondition.h"
#include "actions/SizeCondition.h"
#include "actions/TimeCondition.h"
#include "foundation/KLException.h"
#include "platform/KeyedArchiver.h"

namespace kavrell {
namespace {

class ActionConditionCodingTest : public ::testing::Test {
 protected:
  // Runs before the first test of the suite, since decoding finds a kind through its registration.
  static void SetUpTestSuite() { ActionCondition::registerForKeyedCoding(); }

  static PlistData archive(const ActionConditionRef& condition) {
    return KeyedArchiver::archivedData(PlistValue(PlistObjectRef(condition)), true);
  }
  static ActionConditionRef unarchive(const PlistData& data) {
    return ActionCondition::fromDecodedValue(
        KeyedUnarchiver::unarchivedValue(data, ActionCondition::archivedClassNames()));
  }
  // The class name of the entry the root object's "params" refers to; nullopt without "params".
  static std::optional<std::string> parametersClassOfRoot(const PlistData& data) {
    // Stays null when the data cannot be parsed, in which case the function returns nullopt.
    plist_t archive = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(data.data()), uint32_t(data.size()), &archive);
    std::optional<std::string> className;
    if (archive) {
      plist_t objects = plist_dict_get_item(archive, "$objects");
      // A keyed archive keeps its objects in one flat list, and a UID is an index into that list;
      // this follows one such reference.
      auto entry = [&](plist_t uid) {
        uint64_t index = 0;
        plist_get_uid_val(uid, &index);
        return plist_array_get_item(objects, uint32_t(index));
      };
      // The "$top" dictionary refers to the root object by UID, so the root is one hop away.
      plist_t root = entry(plist_dict_get_item(plist_dict_get_item(archive, "$top"), "root"));
      plist_t parameters = plist_dict_get_item(root, ActionCondition::kParametersKey);
      // The lookup gives null for a condition stored without parameters, and the name then stays
      // unset.
      if (parameters && plist_get_node_type(parameters) == PLIST_UID) {
        // Takes two more hops: from the UID to the parameters' entry, and from its "$class" UID to
        // the entry that names the class.
        plist_t classEntry = entry(plist_dict_get_item(entry(parameters), "$class"));
        char* name = nullptr;
        plist_get_string_val(plist_dict_get_item(classEntry, "$classname"), &name);
        if (name) className = name;
        // libplist hands out an allocated copy of the string, which the caller must free; freeing
        // null does nothing.
        free(name);
      }
      // Frees the whole tree, including every node fetched above, so the name had to be copied out
      // first.
      plist_free(archive);
    }
    return className;
  }
};

// A stand-in that archives under a condition's class name whatever it is given as parameters.
class ForgedCondition : public PlistObject {
 public:
  ForgedCondition(std::string className, PlistValue parameters)
      : className_(std::move(className)), parameters_(std::move(parameters)) {}
  // Answers with the name it was given, so an archive can claim a real kind while its parameters
  // are of any type.
  std::string className() const override { return className_; }
  std::string description() const override { return "forged"; }
  // Writes "params" unconditionally, whereas a real condition leaves out an empty dictionary and
  // cannot hold anything but a dictionary.
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeObject(parameters_, ActionCondition::kParametersKey);
  }

 private:
  std::string className_;
  PlistValue parameters_;
};

PlistData forged(const std::string& className, PlistValue parameters) {
  return KeyedArchiver::archivedData(PlistValue(PlistObjectRef(std::make_shared<ForgedCondition>(className, parameters))));
}

TEST_F(ActionConditionCodingTest, EveryKindRoundTripsItsParameters) {
  // Keyed by tag. A kind without an entry is tested with the parameters it has when new. The casts
  // to a reference throw if a tag no longer makes the expected class, so a reordered kind table
  // shows up here.
  std::map<int, std::function<void(ActionCondition&)>> settings = {
      {5, [](ActionCondition& c) {
         dynamic_cast<CancelBetweenCondition&>(c).setStartTime({22, 0});
         dynamic_cast<CancelBetweenCondition&>(c).setStopTime({6, 30});
       }},
      {6, [](ActionCondition& c) {
         auto& size = dynamic_cast<SizeCondition&>(c);
         size.setAmount(15);
         size.setRelationship(1);
       }},
      {8, [](ActionCondition& c) { dynamic_cast<LoginCondition&>(c).setLoginState(2); }},
      {10, [](ActionCondition& c) { dynamic_cast<StopTimeCondition&>(c).setStopTime({5, 45}); }},
      {11, [](ActionCondition& c) {
         dynamic_cast<StopIntervalCondition&>(c).setDuration(3);
         dynamic_cast<StopIntervalCondition&>(c).setScale(1);
       }},
      {13, [](ActionCondition& c) {
         auto& app = dynamic_cast<ApplicationCondition&>(c);
         app.setAppIdentifier("org.example.editor");
         app.setAppDisplayName("Editor");
         app.setQuitState(true);
       }},
      {17, [](ActionCondition& c) { dynamic_cast<PowerCondition&>(c).setPowerLevel(6); }},
      {18, [](ActionCondition& c) {
         auto& size = dynamic_cast<SizeCondition&>(c);
         size.setScale(3);
         size.setAmount(2);
       }},
  };
  for (int tag = ActionCondition::kFirstTag; tag <= ActionCondition::kLastTag; ++tag) {
    SCOPED_TRACE(ActionCondition::identifierForTag(tag));
    ActionConditionRef original = ActionCondition::conditionWithTag(tag);
    // The count comes first because indexing a missing tag would insert an empty function, and
    // calling that throws.
    if (settings.count(tag)) settings[tag](*original);
    PlistData data = archive(original);
    ActionConditionRef decoded = unarchive(data);
    // Must stop the test on null, as the checks below dereference the pointer.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->className(), original->className());
    EXPECT_EQ(decoded->tag(), tag);
    EXPECT_TRUE(decoded->isEqual(*original));
    // Compared directly as well, so a mistake in isEqual cannot hide a lost parameter.
    EXPECT_EQ(decoded->parameters(), original->parameters());
    EXPECT_EQ(decoded->description(), original->description());
    // "params" is written only when there are parameters, as a dictionary.
    std::optional<std::string> parametersClass = parametersClassOfRoot(data);
    if (original->parameters().empty()) {
      EXPECT_EQ(parametersClass, std::nullopt);
    } else {
      EXPECT_EQ(parametersClass, std::optional<std::string>("NSDictionary"));
    }
  }
}

TEST_F(ActionConditionCodingTest, TypedParametersSurviveAndADecodedConditionWithoutParametersHasNone) {
  auto app = std::make_shared<StopApplicationCondition>();
  app->setAppIdentifier("org.example.editor");
  app->setQuitState(true);
  ActionConditionRef decoded = unarchive(archive(app));
  EXPECT_TRUE(decoded->parameterForKey("id").isString());
  // The type matters beyond the value: boolParameterForKey ignores anything but a number, and a
  // text under this key is refused on decoding.
  EXPECT_TRUE(decoded->parameterForKey("quit").isNumber());

  // A stored power condition without parameters reads as level 0, not a new one's 3.
  auto power = std::make_shared<CancelPowerCondition>();
  // With its dictionary emptied the condition is archived without "params", so decodeParameters
  // has to clear the level that the decoded object's constructor set.
  power->setParameters({});
  auto decodedPower = std::dynamic_pointer_cast<PowerCondition>(unarchive(archive(power)));
  ASSERT_TRUE(decodedPower);
  EXPECT_TRUE(decodedPower->parameters().empty());
  EXPECT_EQ(decodedPower->powerLevel(), 0);
  EXPECT_EQ(decodedPower->description(), "Ignore if power is from external source");
}

TEST_F(ActionConditionCodingTest, AValueOfAnotherTypeOrClassFailsTheDecodeWithoutACrash) {
  struct BadCase {
    const char* name;
    PlistData data;
  };
  // The first two cases fail because the parameters are no dictionary, the next five because a
  // declared key has the wrong type. The last two carry class names that archivedClassNames does
  // not list.
  const BadCase cases[] = {
      {"parameters are a list", forged(CancelFreeCondition::kClassName, PlistArray{1, 2})},
      {"parameters are text", forged(HoldLoginCondition::kClassName, "state")},
      {"amount is text", forged(CancelFreeCondition::kClassName, PlistDictionary{{"amount", "ten"}})},
      {"identifier is a number", forged(HoldApplicationCondition::kClassName, PlistDictionary{{"id", 7}})},
      {"quit is text", forged(StopApplicationCondition::kClassName, PlistDictionary{{"quit", "YES"}})},
      {"hour is text", forged(CancelBetweenCondition::kClassName, PlistDictionary{{"start.hr", "nine"}})},
      {"level is a date",
       forged(StopPowerCondition::kClassName, PlistDictionary{{"powerlevel", PlistDate()}})},
      {"an abstract class", forged("PowerCondition", PlistDictionary{})},
      {"another class", forged("NSDate", PlistDictionary{})},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only KLException is caught. Another exception leaves the loop and fails the test, and the
    // remaining cases are not tried.
    try {
      ActionConditionRef decoded = unarchive(c.data);
      // Reached when nothing was thrown. It records what was decoded and lets the loop go on to
      // the next case.
      ADD_FAILURE() << "decoded as " << (decoded ? decoded->className() : "nothing");
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), KLException::Data);
    }
  }
  // Parameters of the right types, keys the kind does not read included, are kept.
  ActionConditionRef kept = unarchive(
      forged(CancelFreeCondition::kClassName, PlistDictionary{{"amount", 20}, {"note", PlistArray{"x"}}}));
  ASSERT_TRUE(kept);
  // The declared "amount" keeps its value although "note", a list under an undeclared key, stands
  // beside it.
  EXPECT_EQ(std::dynamic_pointer_cast<SizeCondition>(kept)->amount(), 20);
}

}  // namespace
}  // namespace kavrell
