// Whether a selection of owners or volumes can be combined, over archives captured for
// chosen owners and opened as the window opens them for browsing.
#include <gtest/gtest.h>

#include "commands/testing/CombineFixture.h"
#include "desktop/app/model/RepositoryWindowValidation.h"

namespace kavrell {
namespace {

using testing::kAlice;
using testing::kBob;

const ClientIdentifierRef kCarol = ClientIdentifier::make("carol", 3);

class SelectedItemsCombinableTest : public testing::CombineTest {
 protected:
  bool combinable(const std::vector<FullyQualifiedIdentifierRef>& items) {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive_);
    package->prepareWithMode(PreparationMode::kRestore);
    const bool answer = SelectedItemsCombinable(items, package);
    package->close();
    return answer;
  }
};

TEST_F(SelectedItemsCombinableTest, OwnersInLayerOrderCombineInEitherSelectionOrder) {
  ASSERT_NO_FATAL_FAILURE(captureState(1, kAlice, false));
  ASSERT_NO_FATAL_FAILURE(captureState(2, kAlice, false));
  ASSERT_NO_FATAL_FAILURE(captureState(3, kBob, false));
  // Alice spans layers 0-1, Bob layer 2: the later one starts past the earlier one's end.
  EXPECT_TRUE(combinable({ownerItem(kAlice), ownerItem(kBob)}));
  EXPECT_TRUE(combinable({ownerItem(kBob), ownerItem(kAlice)}));
  // An owner and a volume are of different kinds; one item is no combination.
  const auto volume = volumeItem(kBob, false);
  ASSERT_TRUE(volume);
  EXPECT_FALSE(combinable({ownerItem(kAlice), volume}));
  EXPECT_FALSE(combinable({ownerItem(kAlice)}));
  // An owner no layer holds cannot be ordered, so it cannot be combined.
  EXPECT_FALSE(combinable({ownerItem(kAlice), ownerItem(kCarol)}));
}

TEST_F(SelectedItemsCombinableTest, OwnersWhoseLayersInterleaveDoNotCombine) {
  ASSERT_NO_FATAL_FAILURE(captureState(1, kAlice, false));
  ASSERT_NO_FATAL_FAILURE(captureState(2, kBob, false));
  ASSERT_NO_FATAL_FAILURE(captureState(3, kAlice, false));
  // Alice spans layers 0-2, Bob layer 1: Bob starts below Alice's last layer.
  EXPECT_FALSE(combinable({ownerItem(kAlice), ownerItem(kBob)}));
  EXPECT_FALSE(combinable({ownerItem(kBob), ownerItem(kAlice)}));
}

}  // namespace
}  // namespace kavrell
