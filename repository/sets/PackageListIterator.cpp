/*
 * Turns stored lists into numbers one at a time, with 0 from next as the end mark.
 * PackageListDataIterator decodes one list; PackageListOfListsIterator reads child list numbers
 * the same way and passes calls on to an iterator over the current child;
 * PackageListRepairIterator filters another iterator's numbers through a class lookup. Reading,
 * skipping and sorting share one position, so each goes on where the last stopped. That state is
 * changed without a lock, so threads must not share an iterator.
 */
#include "repository/sets/PackageListIterator.h"

#include "foundation/ByteOrder.h"
#include "repository/sets/PackageList.h"

namespace kavrell {

// ---- PackageListIterator ----

bool PackageListIterator::iterateNumbers(const NumberBlock& block) {
  bool stop = false;
  for (uint32_t number = next(); number != 0; number = next()) {
    block(number, isMeta(), stop);
    if (stop) return true;
  }
  return false;
}

// ---- PackageListDataIterator ----

PackageListDataIterator::PackageListDataIterator(std::shared_ptr<const PackageList> list, bool isMeta)
    : list_(std::move(list)),
      data_(list_->rawData()),
      length_(list_->dataLength()),
      compressionType_(list_->compressionType()),
      meta_(isMeta) {}

std::unique_ptr<PackageListIterator> PackageListDataIterator::make(std::shared_ptr<const PackageList> list,
                                                                   bool includingMeta) {
  if (list->listOfLists()) return std::make_unique<PackageListOfListsIterator>(std::move(list), includingMeta);
  return std::make_unique<PackageListDataIterator>(std::move(list), false);
}

void PackageListDataIterator::underrun(size_t needed) const {
  throw KLException(KLException::Data, "compressed package list underrun")
      .setLongLongDetail(int64_t(position_), "Position")
      .setLongLongDetail(int64_t(length_ - position_), "Remaining")
      .setLongLongDetail(int64_t(needed), "Requested")
      .setClass("PackageListDataIterator")
      .setFlag(".DataBad");
}

uint32_t PackageListDataIterator::next() { return nextOwn(); }

// Reads the list's own data and never a child's, which is why the list-of-lists iterator calls
// this and not next. The first number of a delta list is stored whole like a raw one, hence the
// test for position 0.
uint32_t PackageListDataIterator::nextOwn() {
  if (position_ >= length_) return 0;
  if (compressionType_ == PackageList::kRawCompression || position_ == 0) {
    if (length_ - position_ < 4) underrun(4);
    lastPackageNumber_ = loadBigEndian32(data_ + position_);
    position_ += 4;
    return lastPackageNumber_;
  }
  return nextCompressed();
}

uint32_t PackageListDataIterator::nextCompressed() {
  // A pending run comes first, as position_ still points at its code. For 00 00 00 0A FF 00 01,
  // the whole 10 leaves position 4; the run code answers 11 with 1 + 3 = 4 to come, and 15, the
  // last, moves the position to 7. Moving it earlier would let nextOwn end the list in mid-run.
  if (runRemaining_ != 0) {
    lastPackageNumber_ += 1;
    if (--runRemaining_ == 0) position_ += 3;
    return lastPackageNumber_;
  }
  const uint8_t code = data_[position_];
  if (code < 0x80) {
    lastPackageNumber_ += code;
    position_ += 1;
    return lastPackageNumber_;
  }
  const size_t codeLength = code == 0xFE ? 5 : 3;
  if (length_ - position_ < codeLength) underrun(codeLength);
  const uint8_t* operand = data_ + position_ + 1;
  // The low six bits of the code and the operand make 22 bits: 80 01 2C is up 300, C0 00 05 down
  // 5. For 0xFE and 0xFF this value goes unused.
  const uint32_t delta = (uint32_t(code & 0x3F) << 16) + loadBigEndian16(operand);
  if (code < 0xC0) {
    lastPackageNumber_ += delta;
  } else if (code < 0xFE) {
    lastPackageNumber_ -= delta;
  } else if (code == 0xFE) {
    lastPackageNumber_ = loadBigEndian32(operand);
  } else {
    // A run: this number and k + 3 more, each one up; the position stays on the
    // run code until the run is done.
    lastPackageNumber_ += 1;
    runRemaining_ = uint32_t(loadBigEndian16(operand)) + 3;
    return lastPackageNumber_;
  }
  position_ += codeLength;
  return lastPackageNumber_;
}

void PackageListDataIterator::rewindOwn() {
  position_ = 0;
  // A count left over would make the number after the first one continue the old run.
  runRemaining_ = 0;
  lastPackageNumber_ = 0;
}

void PackageListDataIterator::rewind() { rewindOwn(); }

bool PackageListDataIterator::skipToPackage(uint32_t number) {
  if (compressionType_ == PackageList::kRawCompression) {
    // Scan word by word, then consume the found number with next().
    size_t at = position_;
    // Looks only ahead from the current position. A miss leaves the iterator at its end, so
    // finding an earlier number needs a rewind first.
    while (length_ - at >= 4) {
      const uint32_t value = loadBigEndian32(data_ + at);
      if (value == 0) break;
      if (value == number) {
        position_ = at;
        next();
        return true;
      }
      at += 4;
    }
    position_ = length_;
    return false;
  }
  for (uint32_t value = next(); value != 0; value = next()) {
    if (value == number) return true;
  }
  return false;
}

bool PackageListDataIterator::probablyContainsAFewMore(uint32_t count) {
  // Delta code does not tell how many numbers it holds without decoding, so the answer is false
  // even when many follow.
  if (compressionType_ != PackageList::kRawCompression) return false;
  return (length_ - position_) / 4 >= count;
}

void PackageListDataIterator::addPackageReferencesToSorter(PackageReferenceSorting& sorter, int type) {
  for (uint32_t number = next(); number != 0; number = next()) {
    if (runRemaining_ >= 2) {
      // One range for this number and the run's pending ones but the last, which
      // the following next() answers (it also moves past the run code).
      const uint32_t pending = runRemaining_;
      sorter.sortPackageRange(number, pending, type);
      // In the run 11 to 15, next answers 11 with 4 pending: the range covers 11 to 14, this
      // becomes 14, and the following next answers 15 and steps over the code.
      lastPackageNumber_ = number + pending - 1;
      runRemaining_ = 1;
    } else {
      sorter.sortPackage(number, type);
    }
  }
}

// ---- PackageListOfListsIterator ----

PackageListOfListsIterator::PackageListOfListsIterator(std::shared_ptr<const PackageList> list, bool includingMeta,
                                                       int nesting)
    : PackageListDataIterator(std::move(list), true), iterateMetaPackages_(includingMeta), nesting_(nesting) {}

bool PackageListOfListsIterator::hasNext() { return (childIterator_ && childIterator_->hasNext()) || ownHasNext(); }

// Drains the open child before opening another. With iterateMetaPackages_ the child's number is
// answered when its iterator is already open, so the following call goes on inside the child.
uint32_t PackageListOfListsIterator::next() {
  for (;;) {
    if (childIterator_) {
      const uint32_t number = childIterator_->next();
      if (number != 0) {
        lastPackageMeta_ = false;
        return number;
      }
      childIterator_.reset();
    }
    uint32_t childNumber = 0;
    if (!openNextChild(childNumber)) {
      lastPackageMeta_ = false;
      return 0;
    }
    if (iterateMetaPackages_) {
      lastPackageMeta_ = true;
      return childNumber;
    }
    // An empty child list is passed over: it does not end the whole list.
  }
}

bool PackageListOfListsIterator::openNextChild(uint32_t& childNumber) {
  childNumber = nextOwn();
  if (childNumber == 0) return false;
  std::shared_ptr<const PackageList> child = childListPackage(childNumber);
  if (!child->listOfLists()) {
    childIterator_ = std::make_unique<PackageListDataIterator>(std::move(child), false);
    return true;
  }
  // Without this limit, a list of lists that names itself would open iterators without end.
  if (nesting_ + 1 >= kMaxNesting) {
    throw KLException(KLException::Data, "package list nesting too deep")
        .setPackageNumber(childNumber)
        .setFlag(".DataBad");
  }
  childIterator_ = std::make_unique<PackageListOfListsIterator>(std::move(child), false, nesting_ + 1);
  return true;
}

void PackageListOfListsIterator::rewind() {
  // Lists kept by retainPackages survive, so a second walk need not fetch them again.
  childIterator_.reset();
  lastPackageMeta_ = false;
  rewindOwn();
}

bool PackageListOfListsIterator::skipToPackage(uint32_t number) {
  for (;;) {
    if (childIterator_) {
      if (childIterator_->skipToPackage(number)) {
        lastPackageMeta_ = false;
        return true;
      }
      childIterator_.reset();
      continue;
    }
    // next opens the following child and already takes its first number, or with meta the child's
    // own number, so that value is compared here and the rest is left to the child's
    // skipToPackage.
    const uint32_t value = next();
    if (value == 0) return false;
    if (value == number) return true;
  }
}

void PackageListOfListsIterator::retainPackages() {
  if (!cachedLists_) cachedLists_.emplace();
}

void PackageListOfListsIterator::addPackageReferencesToSorter(PackageReferenceSorting& sorter, int type) {
  for (uint32_t number = next(); number != 0; number = next()) {
    sorter.sortPackage(number, type);
    if (childIterator_) {
      // The child has given at most its first number by now; the rest goes to it in one call,
      // which lets it report runs as ranges.
      childIterator_->addPackageReferencesToSorter(sorter, type);
      childIterator_.reset();
    }
  }
}

std::shared_ptr<const PackageList> PackageListOfListsIterator::childListPackage(uint32_t number) {
  if (cachedLists_) {
    auto found = cachedLists_->find(number);
    if (found != cachedLists_->end()) return found->second;
  }
  const auto& source = sourceList()->packageSource();
  if (!source) {
    throw KLException(KLException::Data, "package list has no package source")
        .setPackageNumber(number)
        .setFlag(".DataBad");
  }
  std::shared_ptr<const PackageList> child;
  try {
    child = source->packageList(number);
  } catch (const KLException& e) {
    KLException marked(e);
    // A failed fetch gets the same .DataBad flag as the other failures of this method, in place of
    // .IndexBad.
    marked.setFlag(".DataBad").clearFlag(".IndexBad");
    throw marked;
  }
  if (!child) {
    throw KLException(KLException::Data, "list reference does not exist").setPackageNumber(number).setFlag(".DataBad");
  }
  if (cachedLists_) cachedLists_->emplace(number, child);
  return child;
}

// ---- PackageListRepairIterator ----

PackageListRepairIterator::PackageListRepairIterator(std::unique_ptr<PackageListIterator> source,
                                                     std::shared_ptr<PackageClassLookup> index,
                                                     int expectedClass)
    : sourceIterator_(std::move(source)), packageIndex_(std::move(index)), expectedClass_(expectedClass) {
  upNext();
}

// Answers the number found ahead of time and looks for the next good one at once. isMeta_ is taken
// before upNext overwrites nextIsMeta_. A failure that follows this number is already recorded
// when the caller receives it.
uint32_t PackageListRepairIterator::next() {
  if (!nextHasNext_) return 0;
  const uint32_t number = nextPackageNumber_;
  isMeta_ = nextIsMeta_;
  upNext();
  return number;
}

void PackageListRepairIterator::upNext() {
  for (;;) {
    nextPackageNumber_ = 0;
    nextHasNext_ = sourceIterator_->hasNext();
    if (!nextHasNext_) return;
    const uint32_t number = sourceIterator_->next();
    // A list of lists may answer hasNext although its remaining children are empty, so a 0 ends
    // the walk too.
    if (number == 0) {
      nextHasNext_ = false;
      return;
    }
    const bool meta = sourceIterator_->isMeta();
    const int found = packageIndex_->classOfPackage(number);
    // 4 from the lookup marks a package that does not exist; as expectedClass_ it admits any
    // class. Both failures skip the number and go on.
    if (found == 4) {
      keepFailure(KLException(KLException::Data, "list reference does not exist").setPackageNumber(number));
      continue;
    }
    if (expectedClass_ != 4 && found != expectedClass_) {
      keepFailure(KLException(KLException::Data, "invalid reference type in package list")
                      .setPackageNumber(number)
                      .setDecimalDetail(found, "type")
                      .setDecimalDetail(expectedClass_, "expected"));
      continue;
    }
    nextPackageNumber_ = number;
    nextIsMeta_ = meta;
    return;
  }
}

void PackageListRepairIterator::keepFailure(const KLException& failure) {
  // The first failure is kept and later ones are dropped.
  if (!encounteredException_) encounteredException_ = failure;
}

}  // namespace kavrell
