/*
 * Exercises key observation with a Person, whose displayName derives from two other keys, and a
 * Team that holds a Person as its leader. Setters bracket their change with will and did calls, a
 * Recorder or lambda collects what arrives, and the tests compare counts, order and values. They
 * cover dependent keys, paths through a replaced child, tokens ended at various moments, a second
 * announcing thread and direct use of the registry.
 */
#include "foundation/KeyValueObserving.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kavrell {
namespace {

class Person : public KeyValueObservable {
 public:
  static const KeyPathRegistry& registry() {
    static const KeyPathRegistry r = [] {
      KeyPathRegistry reg("Person");
      reg.value<Person>("firstName", [](const Person& p) { return p.firstName_; },
                        [](Person& p, const PlistValue& v) { p.setFirstName(v.stringValue()); });
      // Without a setter the registry treats this key as read-only, although setLastName() exists.
      reg.value<Person>("lastName", [](const Person& p) { return p.lastName_; });
      reg.value<Person>("displayName", [](const Person& p) { return p.firstName_ + " " + p.lastName_; });
      reg.affecting("displayName", {"firstName", "lastName"});
      // Chains two dependencies: a new firstName reaches displayName and, through it, self.
      reg.affecting("self", {"displayName"});
      return reg;
    }();
    return r;
  }
  const KeyPathRegistry& keyPathRegistry() const override { return registry(); }

  // The assignment must sit between the two calls, as observers read the old value during the
  // first and the new one during the second.
  void setFirstName(std::string name) {
    willChangeValueForKey("firstName");
    firstName_ = std::move(name);
    didChangeValueForKey("firstName");
  }
  void setLastName(std::string name) {
    willChangeValueForKey("lastName");
    lastName_ = std::move(name);
    didChangeValueForKey("lastName");
  }

 private:
  std::string firstName_ = "Ada";
  std::string lastName_ = "Byron";
};

class Team : public KeyValueObservable {
 public:
  static const KeyPathRegistry& registry() {
    static const KeyPathRegistry r = [] {
      KeyPathRegistry reg("Team");
      reg.child<Team>("leader", [](const Team& t) { return t.leader_.get(); });
      reg.value<Team>("size", [](const Team& t) { return t.members_.size(); });
      return reg;
    }();
    return r;
  }
  const KeyPathRegistry& keyPathRegistry() const override { return registry(); }

  Person* leader() const { return leader_.get(); }
  void setLeader(std::shared_ptr<Person> p) {
    willChangeValueForKey("leader");
    // Must precede the did call, when nodes following a path through this key fetch the child
    // again.
    leader_ = std::move(p);
    didChangeValueForKey("leader");
  }
  // Observing "members" needs no registry entry, only the matching name. The position may equal
  // the current size, which appends, but not exceed it.
  void insertMember(std::string name, size_t at) {
    willChange(KeyValueChangeKind::Insertion, {at}, "members");
    members_.insert(members_.begin() + long(at), std::move(name));
    didChange(KeyValueChangeKind::Insertion, {at}, "members");
  }

 private:
  std::shared_ptr<Person> leader_ = std::make_shared<Person>();
  std::vector<std::string> members_;
};

// The observer captures this, so a Recorder must stay in place and outlive its tokens.
struct Recorder {
  std::vector<KeyValueChange> changes;
  KeyValueObservable::Observer observer() {
    return [this](const KeyValueChange& c) { changes.push_back(c); };
  }
};

// Only the first observer asks for prior notice, so the will call adds "1will" alone; the did call
// then adds "1did" and "2did". The observer of lastName stays silent.
TEST(KeyValueObserving, WillAndDidReachObserversInRegistrationOrder) {
  Person person;
  std::vector<std::string> order;
  auto first = person.observe("firstName", [&](const KeyValueChange& c) { order.push_back(c.isPrior ? "1will" : "1did"); },
                              {.prior = true});
  auto second = person.observe("firstName", [&](const KeyValueChange&) { order.push_back("2did"); });
  auto other = person.observe("lastName", [&](const KeyValueChange&) { order.push_back("last"); });
  person.setFirstName("Grace");
  EXPECT_EQ(order, (std::vector<std::string>{"1will", "1did", "2did"}));
}

TEST(KeyValueObserving, IndexedChangesCarryKindAndIndexesBeforeAndAfter) {
  Team team;
  Recorder r;
  auto token = team.observe("members", r.observer(), {.prior = true});
  team.insertMember("x", 0);
  // One insertion gives two changes, will and did, with the same kind and indexes.
  ASSERT_EQ(r.changes.size(), 2u);
  for (const auto& c : r.changes) {
    EXPECT_EQ(c.kind, KeyValueChangeKind::Insertion);
    EXPECT_EQ(c.indexes, std::vector<size_t>{0});
    EXPECT_EQ(c.keyPath, "members");
  }
  EXPECT_TRUE(r.changes[0].isPrior);
  EXPECT_FALSE(r.changes[1].isPrior);
}

TEST(KeyValueObserving, DependentKeysAndSelfAreAnnouncedWithTheirSources) {
  Person person;
  Recorder display, self;
  // The old value is read at the will call even though prior is off, so a single change carries
  // both values.
  auto t1 = person.observe("displayName", display.observer(), {.oldValue = true, .newValue = true});
  auto t2 = person.observe("self", self.observer());
  person.setLastName("Lovelace");
  ASSERT_EQ(display.changes.size(), 1u);
  EXPECT_EQ(display.changes[0].keyPath, "displayName");
  EXPECT_EQ(display.changes[0].oldValue, PlistValue("Ada Byron"));
  EXPECT_EQ(display.changes[0].newValue, PlistValue("Ada Lovelace"));
  EXPECT_EQ(self.changes.size(), 1u);
}

TEST(KeyValueObserving, KeyPathsFollowTheCurrentChild) {
  Team team;
  Recorder r;
  auto token = team.observe("leader.displayName", r.observer(), {.newValue = true});
  team.leader()->setFirstName("Grace");
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_EQ(r.changes[0].newValue, PlistValue("Grace Byron"));

  // Replacing the leader counts as a change of the path. The new Person has the default names,
  // hence "Ada Byron".
  team.setLeader(std::make_shared<Person>());
  ASSERT_EQ(r.changes.size(), 2u);
  EXPECT_EQ(r.changes[1].newValue, PlistValue("Ada Byron"));

  team.leader()->setLastName("Hopper");
  EXPECT_EQ(r.changes.size(), 3u);
  team.setLeader(nullptr);
  EXPECT_EQ(r.changes.size(), 4u);
  EXPECT_TRUE(r.changes[3].newValue.isNone());
}

TEST(KeyValueObserving, AReplacedChildNoLongerReports) {
  Team team;
  // Kept alive here so that it can still announce after being replaced.
  auto first = std::make_shared<Person>();
  team.setLeader(first);
  Recorder r;
  auto token = team.observe("leader.firstName", r.observer());
  team.setLeader(std::make_shared<Person>());
  r.changes.clear();
  first->setFirstName("gone");
  EXPECT_TRUE(r.changes.empty());
}

TEST(KeyValueObserving, TokensEndObservationAndMayOutliveTheirObject) {
  auto person = std::make_unique<Person>();
  Recorder r;
  ObservationToken token = person->observe("firstName", r.observer(), {.initial = true});
  EXPECT_EQ(r.changes.size(), 1u);
  {
    // This token ends at the closing brace, so the next change adds one entry, not two.
    auto scoped = person->observe("firstName", r.observer());
  }
  person->setFirstName("a");
  EXPECT_EQ(r.changes.size(), 2u);
  token.invalidate();
  person->setFirstName("b");
  EXPECT_EQ(r.changes.size(), 2u);

  ObservationToken survivor = person->observe("displayName", r.observer());
  person.reset();
  survivor.invalidate();  // nothing left to detach from
}

TEST(KeyValueObserving, AnObserverMayDropItsOwnAndOtherTokensWhileCalled) {
  Person person;
  ObservationToken own, other;
  int ownCalls = 0, otherCalls = 0;
  // The running announcement has already copied both links. Ending the other observation marks its
  // link removed, so the announcement skips it and otherCalls stays 0. The tokens are captured by
  // reference because they are assigned only after observe() returns.
  own = person.observe("firstName", [&](const KeyValueChange&) {
    ++ownCalls;
    own.invalidate();
    other.invalidate();
  });
  other = person.observe("firstName", [&](const KeyValueChange&) { ++otherCalls; });
  person.setFirstName("x");
  person.setFirstName("y");
  EXPECT_EQ(ownCalls, 1);
  EXPECT_EQ(otherCalls, 0);
}

// Waiting for 100 calls ensures that the other thread is busy announcing when the token is
// invalidated.
TEST(KeyValueObserving, NoCallAfterInvalidateReturnsWhileAnotherThreadAnnounces) {
  Person person;
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  auto token = person.observe("lastName", [&](const KeyValueChange&) { ++calls; });
  std::thread announcer([&] {
    while (!stop) {
      person.willChangeValueForKey("lastName");
      person.didChangeValueForKey("lastName");
    }
  });
  while (calls < 100) std::this_thread::yield();
  // Blocks while the observer runs on the announcing thread, so the count read next is final.
  token.invalidate();
  int after = calls;
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_EQ(calls, after);
  stop = true;
  // The thread uses person and stop by reference and must end before they go out of scope.
  announcer.join();
}

TEST(KeyValueObserving, RegistryReadsAndSetsKeyPaths) {
  Team team;
  EXPECT_EQ(team.valueForKeyPath("leader.firstName"), PlistValue("Ada"));
  EXPECT_TRUE(team.setValueForKeyPath("Grace", "leader.firstName"));
  EXPECT_EQ(team.valueForKeyPath("leader.displayName"), PlistValue("Grace Byron"));
  EXPECT_FALSE(team.setValueForKeyPath("x", "leader.lastName"));  // read-only
  EXPECT_FALSE(team.setValueForKeyPath("x", "nothing.here"));
  // The entry for "leader" has a child getter but no value getter, so reading it gives None.
  EXPECT_TRUE(team.valueForKeyPath("leader").isNone());
  EXPECT_TRUE(team.valueForKeyPath("unknown").isNone());
  EXPECT_EQ(team.objectForKeyPath("self"), &team);
  EXPECT_EQ(team.objectForKeyPath("leader"), team.leader());

  // Captain has no keys of its own, so its lookups climb to Person. The superclass is held by
  // plain pointer and must outlive it, which the static registry does.
  static const KeyPathRegistry derived("Captain", &Person::registry());
  EXPECT_TRUE(derived.isKindOf("Person"));
  EXPECT_FALSE(Person::registry().isKindOf("Captain"));
  EXPECT_NE(derived.find("firstName"), nullptr);
  EXPECT_EQ(derived.keyPathsForValuesAffecting("displayName").size(), 2u);
}

}  // namespace
}  // namespace kavrell
