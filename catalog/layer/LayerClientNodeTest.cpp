// Client nodes: how an owner is recognised by identity, name or serial number, and
// what a copy and a combined owner keep.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerEmptyDetails.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/VolumeIdentifier.h"

namespace kavrell {
namespace {

// Each row gives the node's name and the identifier it is asked about; the node's serial number is
// 12 throughout.
TEST(LayerClientNodeTest, AnOwnerIsRecognisedByIdentityNameOrSerialNumber) {
  struct Case {
    const char* what;
    std::string name;
    PlistValue identifier;
    bool matches;
  };
  // The identity rows show that the serial number decides: "other" with 12 matches bob, while
  // "bob" with 13 does not. The node named "13" still answers to the text "12", since a failed
  // name comparison goes on to the serial number. The 2^32 row would become 12 if it were cut to
  // 32 bits.
  const Case cases[] = {
      {"same identity", "bob", PlistValue(PlistObjectRef(ClientIdentifier::make("other", 12))), true},
      {"wildcard", "bob", PlistValue(PlistObjectRef(ClientIdentifier::make("*", ClientIdentifier::kWildcardNumber))), true},
      {"other identity", "bob", PlistValue(PlistObjectRef(ClientIdentifier::make("bob", 13))), false},
      {"name", "bob", "bob", true},
      {"serial as text", "bob", "12", true},
      {"serial as text, name differs", "13", "12", true},
      {"other serial as text", "bob", "13", false},
      {"zero", "bob", "0", false},
      {"zero that is the name", "0", "0", true},
      {"no number", "bob", "abc", false},
      {"negative", "bob", "-12", false},
      {"number", "bob", 12, true},
      {"other number", "bob", 13, false},
      {"serial plus 2^32", "bob", uint64_t(12) + (uint64_t(1) << 32), false},
      {"volume identity", "bob", PlistValue(PlistObjectRef(VolumeIdentifier::makeWithName("bob"))), false},
      {"nothing", "bob", PlistValue(), false},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as all rows share one expectation.
    SCOPED_TRACE(c.what);
    auto node = LayerClientNode::makeWithClient(ClientIdentifier::make(c.name, 12));
    EXPECT_EQ(node->matchesIdentifier(c.identifier), c.matches);
  }
}

TEST(LayerClientNodeTest, ANewOwnerIsNamedFromItsIdentityAndMatchesOtherNodesOfIt) {
  auto node = LayerClientNode::makeWithClient(ClientIdentifier::make("bob", 7));
  EXPECT_EQ(node->name(), "bob");
  EXPECT_EQ(node->displayPath(), "bob");
  EXPECT_EQ(node->hfsPath(), "bob");
  EXPECT_EQ(std::dynamic_pointer_cast<LayerEmptyDetails>(node->details())->name(), "bob");
  EXPECT_FALSE(node->identifierIsName());

  // The names differ but both serial numbers are 7, which is enough to match; the next line keeps
  // the name and changes the number, which is not.
  EXPECT_TRUE(node->matchesNode(LayerClientNode::makeWithClient(ClientIdentifier::make("robert", 7))));
  EXPECT_FALSE(node->matchesNode(LayerClientNode::makeWithClient(ClientIdentifier::make("bob", 8))));
  EXPECT_FALSE(node->matchesNode(nullptr));

  auto copy = std::dynamic_pointer_cast<LayerClientNode>(node->newEmptyCopy());
  ASSERT_TRUE(copy);
  // These compare pointers, so the copy must share the very same identity and details objects, not
  // equal ones.
  EXPECT_EQ(copy->clientID(), node->clientID());
  EXPECT_EQ(copy->details(), node->details());

  // Owners combined: the node answers to the new identity only.
  auto root = LayerRoot::make();
  root->addNode(node);
  // The identity changes after the node has joined the root, so the lookups below must go by the
  // present identity and not by the one it was added with.
  node->replaceClient(ClientIdentifier::make("ann", 9));
  // The name "x" belongs to neither identity, so only the serial number can find the node. Passing
  // false for creation lets the lookup of the old number 7 answer null instead of making a new
  // owner.
  EXPECT_EQ(root->nodeForClient(ClientIdentifier::make("x", 9), false), node);
  EXPECT_EQ(root->nodeForClient(ClientIdentifier::make("x", 7), false), nullptr);
  EXPECT_EQ(node->name(), "ann");
}

}  // namespace
}  // namespace kavrell
