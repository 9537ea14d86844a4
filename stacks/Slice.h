// Slice: the stack's copy of one archive layer: which layer (session number, date and
// generation), when it was made, what each of its part files holds, which packages it
// needs from earlier slices (its shared set), and what is known to be wrong with it.
//
// Byte-stream record ("Slice"): u8 version (2 when a shared set follows, else 1); value
// salad {1: sessionDate, sessionNumber (u32), creationDate, antecedentDate; 2:
// sliceGeneration (u32), incomplete (u8); 3: flags (u16); 5: wroteClientVersion,
// compatibleReadVersion (u32)}; for version 2 the shared set in package-set record form;
// with flags bit 0 the special dates (a string array of keys, then one date per key);
// with flags bit 1 the damaged part indexes (u16 count, then u16 each, ascending).
// Object stream: [slice, its parts in order]. Keyed archive: the record as data under
// "envelope", the parts under "parts".
//
// Packed versions: major in bits 16 and up, minor 12-15, patch 8-11, build 0-7.
//
// Ownership and threads: held by std::shared_ptr; one thread at a time (the package-set
// caches are not locked).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/PlistValue.h"
#include "repository/io/ReadableContent.h"
#include "stacks/SlicePart.h"
#include "stacks/StackSlicing.h"

namespace kavrell {

template <class Owner>
class SaladRecipe;

class Slice : public WritableContent,
              public ReadableContent,
              public PlistObject,
              public StackSlicing,
              public std::enable_shared_from_this<Slice> {
 public:
  using Ref = std::shared_ptr<Slice>;
  using Objects = std::vector<std::shared_ptr<ReadableContent>>;

  static constexpr const char* kClassName = "Slice";
  static constexpr const char* kPartsKey = "parts";
  static constexpr uint32_t kClientVersion = 198407;      // 3.0.7(7)
  static constexpr uint32_t kLeastReadVersion = 196685;   // 3.0.0(77)
  static constexpr uint32_t kAssumedVersion = 196609;     // records that carry none
  static constexpr uint16_t kFlagSpecialDates = 1;
  static constexpr uint16_t kFlagDamagedParts = 2;

  Slice();
  // Raises the byte-stream failures ("Data") for a damaged or hostile record.
  explicit Slice(ByteStreamReader& reader);
  // Copies dates, numbers, flags, special dates, versions, parts (deeply), the slice set
  // cache, damaged indexes and the four booleans; not the shared set.
  Slice(const Slice& other);
  Slice& operator=(const Slice&) = delete;
  ~Slice() override;

  // A new slice of a layer or another slice: created now, with its session number,
  // date, generation and special dates.
  static Ref makeFromSlice(const StackSlicing& source);
  // The slice of an object list read back: the first object is the slice, the rest its
  // parts. Anything else raises "Data" "unexpected object in slice" (.DataBad).
  static Ref sliceFromObjects(const Objects& objects);
  // [slice, parts...], for an object stream (the slice must be held by a shared_ptr).
  std::vector<std::shared_ptr<WritableContent>> asObjects();
  // Puts Slice and SlicePart into the object-batch class table (once per process).
  static void registerObjectClasses();

  // ---- Fields ----
  std::optional<PlistDate> sessionDate() const override { return sessionDate_; }
  void setSessionDate(std::optional<PlistDate> date) { sessionDate_ = date; }
  uint32_t sessionNumber() const override { return sessionNumber_; }
  void setSessionNumber(uint32_t number) { sessionNumber_ = number; }
  uint32_t sliceGeneration() const override { return sliceGeneration_; }
  void setSliceGeneration(uint32_t generation) { sliceGeneration_ = generation; }
  const std::optional<PlistDate>& creationDate() const { return creationDate_; }
  void setCreationDate(std::optional<PlistDate> date) { creationDate_ = date; }
  const std::optional<PlistDate>& antecedentDate() const { return antecedentDate_; }
  void setAntecedentDate(std::optional<PlistDate> date) { antecedentDate_ = date; }
  SpecialDates specialDates() const override { return specialDates_; }
  void setSpecialDates(SpecialDates dates) { specialDates_ = std::move(dates); }
  uint16_t flags() const { return flags_; }
  uint32_t wroteClientVersion() const { return wroteClientVersion_; }
  uint32_t compatibleReadVersion() const { return compatibleReadVersion_; }
  // Raises compatibleReadVersion to at least the version (never lowers it).
  void requireReadVersion(uint32_t version);
  const std::set<uint32_t>& damagedParts() const { return damagedParts_; }
  void indicateDamagedPart(uint32_t index);
  bool incomplete() const { return incomplete_ != 0; }
  void setIncomplete(bool incomplete) { incomplete_ = incomplete ? 1 : 0; }
  bool dangling() const { return dangling_; }
  void setDangling(bool dangling) { dangling_ = dangling; }
  bool disinherited() const { return disinherited_; }
  void setDisinherited(bool disinherited) { disinherited_ = disinherited; }
  bool recordCollision() const { return recordCollision_; }
  void setRecordCollision(bool collision) { recordCollision_ = collision; }

  // ---- Parts ----
  const std::vector<SlicePart::Ref>& parts() const { return parts_; }
  void setParts(std::vector<SlicePart::Ref> parts);
  void addPart(SlicePart::Ref part);
  std::vector<SlicePart::Ref> metaParts() const;
  std::vector<SlicePart::Ref> dataParts() const;
  std::vector<SlicePart::Ref> sharedParts() const;
  // The index of that very part object; none when it is not a part of this slice.
  std::optional<size_t> indexOfPart(const SlicePart* part) const;
  int64_t physicalSize() const;
  int64_t metaSize() const;
  // Every existing set of every part, in part order (not the shared set).
  void enumerateAllPackageSets(const SlicePart::SetVisitor& visit) const;

  // ---- Package sets (StackSlicing) ----
  std::shared_ptr<BigPackageSet> completePackageSet() override;
  std::shared_ptr<BigPackageSet> slicePackageSet() override;
  std::shared_ptr<BigPackageSet> sharedPackageSet() override { return sharedPackageSet_; }
  void setSharedPackageSet(std::shared_ptr<BigPackageSet> set);
  std::shared_ptr<PackageNumberSet> detritusPackageSet() override { return nullptr; }
  std::shared_ptr<PackageNumberSet> packageSetForClasses(uint32_t classMask) override;
  bool sliceBroken() const override;
  std::optional<std::string> readableSliceProblem() const override;

  // ---- Trimming shared parts ----
  // Trims each shared part whose data set has nothing in common with the set; answers
  // whether any part was trimmed.
  bool trimSharedPackages(const BigPackageSet& needed);
  // Removes trimmed parts from the end; answers whether any was removed.
  bool trimTrailingTrimmed();

  // ---- Comparing ----
  bool isEqual(const Slice& other) const;
  uint64_t hash() const;

  uint64_t sizeEstimate() const override;
  // Writes the record after setting wroteClientVersion to this program's version and
  // requiring at least kLeastReadVersion. More than 65,535 damaged parts raise "Bug".
  void assembleContents(ByteStreamWriter& writer) override;

  std::string className() const override { return kClassName; }
  std::string description() const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  bool isEqual(const PlistObject& other) const override;
  static void registerForKeyedCoding();

 private:
  static const SaladRecipe<Slice>& recipe();
  uint16_t flagsForContent() const;
  void clearCaches();
  void readRecord(ByteStreamReader& reader);
  void readSpecialDates(ByteStreamReader& reader);
  void readDamagedParts(ByteStreamReader& reader);

  std::optional<PlistDate> sessionDate_;
  uint32_t sessionNumber_ = 0;
  uint32_t sliceGeneration_ = 0;
  std::optional<PlistDate> creationDate_;
  std::optional<PlistDate> antecedentDate_;
  uint16_t flags_ = 0;
  SpecialDates specialDates_;
  uint32_t wroteClientVersion_ = 0;
  uint32_t compatibleReadVersion_ = 0;
  std::vector<SlicePart::Ref> parts_;
  std::shared_ptr<BigPackageSet> slicePackageSet_;
  std::shared_ptr<BigPackageSet> sharedPackageSet_;
  std::shared_ptr<BigPackageSet> completePackageSet_;
  std::set<uint32_t> damagedParts_;
  uint8_t incomplete_ = 0;
  bool dangling_ = false;
  bool disinherited_ = false;
  bool recordCollision_ = false;
};

}  // namespace kavrell
