/*
 * Adds the repair date to the base statistics as a value salad. One recipe serves reading,
 * estimating and writing, so the three agree on the stored form.
 */
#include "catalog/layer/RepairedStatistics.h"

#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/ValueSalad.h"

namespace kavrell {

const SaladRecipe<RepairedStatistics>& RepairedStatistics::repairRecipe() {
  // Built on the first call and shared by all instances. Stored records carry the ingredient
  // number 1, so it has to stay.
  static const SaladRecipe<RepairedStatistics> recipe("RepairedStatistics",
                                                      {saladValue<kValueDate, &RepairedStatistics::repairDate_>(1)});
  return recipe;
}

RepairedStatistics::RepairedStatistics(std::optional<PlistDate> repairDate) : repairDate_(repairDate) {}

RepairedStatistics::RepairedStatistics(ByteStreamReader& reader, AfterTypeByte)
    : SessionStatistics(reader, AfterTypeByte{}, "RepairedStatistics") {
  // The base constructor has already consumed its part, which leaves the reader at the salad.
  reader.readValueSalad<RepairedStatistics>(*this, repairRecipe());
}

std::shared_ptr<SessionStatistics> RepairedStatistics::copy() const {
  return std::make_shared<RepairedStatistics>(*this);
}

uint64_t RepairedStatistics::sizeEstimate() const {
  return SessionStatistics::sizeEstimate() + ByteStreamWriter::estimateValueSalad<RepairedStatistics>(*this, repairRecipe());
}

void RepairedStatistics::assembleContents(ByteStreamWriter& writer) {
  // The base part goes first because the reading constructor expects that order.
  SessionStatistics::assembleContents(writer);
  writer.writeValueSalad<RepairedStatistics>(*this, repairRecipe());
}

}  // namespace kavrell
