/*
 * Builds, combines and stores the counters kept for a layer. A stored record opens with a type
 * byte; the factory consumes it and picks the kind, and the base constructor then reads the shared
 * counters ahead of the kind's own part. Reading, estimating and writing go through one recipe, so
 * the three agree on the layout. The arithmetic touches only the shared counters.
 */
#include "catalog/layer/SessionStatistics.h"

#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/ValueSalad.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/MergedStatistics.h"
#include "catalog/layer/RepairedStatistics.h"
#include "catalog/layer/SessionIdentifier.h"

namespace kavrell {

namespace {

// Logs a kind's unknown base ingredient once per kind and ingredient in the process:
// every layer of an archive written by a newer version would repeat it.
void logUnrecognizedIngredient(const char* className, uint8_t id) {
  static std::mutex lock;
  static std::set<std::pair<std::string, uint8_t>> logged;
  {
    std::lock_guard<std::mutex> guard(lock);
    // The insert tests and marks the pair in one step under the lock, which is released before the
    // log calls.
    if (!logged.insert({className, id}).second) return;
  }
  LogLine line = Logr::log(kLogDebug, "unrecognized session statistics");
  Logr::log(kLogDebug, line, "class", PlistValue(std::string(className)));
}

uint32_t clippedDifference(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

}  // namespace

// The number after each field is its ingredient id. Fields with the same id are stored together
// behind it, so id 3 is followed by both record counts. A group whose values are all 0 is left
// out. Changing an id or the order within a group changes the stored form.
const SaladRecipe<SessionStatistics>& SessionStatistics::baseRecipe() {
  static const SaladRecipe<SessionStatistics> recipe(
      "SessionStatistics", {
                               saladValue<kValueUInt32, &SessionStatistics::itemCount_>(2),
                               saladValue<kValueUInt32, &SessionStatistics::fileCount_>(2),
                               saladValue<kValueUInt32, &SessionStatistics::directoryCount_>(2),
                               saladValue<kValueUInt64, &SessionStatistics::logicalData_>(2),
                               saladValue<kValueUInt32, &SessionStatistics::filePackageCount_>(3),
                               saladValue<kValueUInt32, &SessionStatistics::directoryPackageCount_>(3),
                           });
  return recipe;
}

std::shared_ptr<SessionStatistics> SessionStatistics::makeWithReader(ByteStreamReader& reader) {
  const uint8_t type = reader.readUInt8();
  switch (type) {
    case kTypeCapture: return std::make_shared<CaptureStatistics>(reader, AfterTypeByte{});
    case kTypeMerged: return std::make_shared<MergedStatistics>(reader, AfterTypeByte{});
    case kTypeRepaired: return std::make_shared<RepairedStatistics>(reader, AfterTypeByte{});
    default:
      throw KLException(KLException::Data, "invalid session statistics type")
          .setDecimalDetail(type, "Type")
          .setFlag(".DataBad");
  }
}

SessionStatistics::SessionStatistics(ByteStreamReader& reader, AfterTypeByte, const char* className) {
  // A result of 0 means every ingredient was known. Otherwise the groups read before the unknown
  // id are kept, later ones stay at their initial 0, and the reader stands behind the salad, where
  // the kind's part begins.
  if (const uint8_t unknown = reader.readValueSalad<SessionStatistics>(*this, baseRecipe())) {
    logUnrecognizedIngredient(className, unknown);
  }
}

std::shared_ptr<SessionStatistics> SessionStatistics::copy() const {
  // This makes a plain base object, so a kind has to override it: a copy made here would have type
  // 0 and could not be stored.
  return std::make_shared<SessionStatistics>(*this);
}

uint32_t SessionStatistics::orderForSession(const SessionIdentifier& session) const { return session.number(); }

void SessionStatistics::add(const SessionStatistics& other) {
  itemCount_ += other.itemCount_;
  fileCount_ += other.fileCount_;
  directoryCount_ += other.directoryCount_;
  logicalData_ += other.logicalData_;
  filePackageCount_ += other.filePackageCount_;
  directoryPackageCount_ += other.directoryPackageCount_;
}

void SessionStatistics::subtract(const SessionStatistics& other) {
  itemCount_ = clippedDifference(itemCount_, other.itemCount_);
  fileCount_ = clippedDifference(fileCount_, other.fileCount_);
  directoryCount_ = clippedDifference(directoryCount_, other.directoryCount_);
  // The signed difference turns negative when the other size is larger, where an unsigned one
  // would wrap to a huge value.
  const int64_t bytes = int64_t(logicalData_) - int64_t(other.logicalData_);
  logicalData_ = bytes > 0 ? uint64_t(bytes) : 0;
  filePackageCount_ = clippedDifference(filePackageCount_, other.filePackageCount_);
  directoryPackageCount_ = clippedDifference(directoryPackageCount_, other.directoryPackageCount_);
}

uint64_t SessionStatistics::sizeEstimate() const {
  return 1 + ByteStreamWriter::estimateValueSalad<SessionStatistics>(*this, baseRecipe());
}

void SessionStatistics::assembleContents(ByteStreamWriter& writer) {
  // No reader knows a type-0 record: storing one would make its session record unreadable.
  if (type() == kTypeBase) throw KLException(KLException::Bug, "session statistics without a kind cannot be stored");
  // The kind check comes first, so a refused record leaves nothing in the writer.
  writer.writeUInt8(type());
  writer.writeValueSalad<SessionStatistics>(*this, baseRecipe());
}

}  // namespace kavrell
