// The buffer operations of CorrectedFileContent: writing with codes, verified reading,
// regeneration, and the repairing re-read that rebuilds lost blocks from their stripe.
#include <algorithm>
#include <cstring>
#include <set>

#include "repository/io/CorrectedFileContent.h"

namespace kavrell {

namespace {

constexpr const char* kCodeBlockWriteReason = "problem writing correction code block";
constexpr const char* kCodeBlockReadReason = "problem reading correction code block";

// An empty exception reference answers false, so entries of a range map can be tested without a
// null check first.
bool hasFlag(const KLExceptionRef& exception, const char* flag) { return exception && exception->hasFlag(flag); }

// Code positions come from dividing the data position by the stripe size. A position inside a
// stripe would be rounded down and matched with code blocks computed from other bytes, so it is
// refused here instead.
[[noreturn]] void raiseUnaligned(const std::string& path, uint64_t position) {
  throw KLException(KLException::Bug, "correction transfer not aligned to a stripe")
      .setStrPath(path)
      .setFilePosition(position);
}

}  // namespace

// ---- Operations ----

const WBPagedFileContent::BufferOperation& CorrectedFileContent::readOperation() {
  // The operation is built once and then reused. In regenerate mode this matters: the frontier
  // lives in the captured state, so building the operation anew starts again from frontier 0 and
  // captures eof() again.
  if (readOperation_) return readOperation_;
  if (repairMode_ == kRepairModeRegenerate) {
    // Held by a shared pointer so that every copy of the function object advances the same
    // frontier.
    auto state = std::make_shared<RegenerateState>();
    state->capturedEof = eof();
    readOperation_ = [this, state](uint64_t position, size_t length, void* buffer, const std::string& reason,
                                   WBFileRangeMap*) { return regenerateRead(*state, position, length, buffer, reason); };
  } else {
    readOperation_ = [this](uint64_t position, size_t length, void* buffer, const std::string& reason,
                            WBFileRangeMap*) { return normalRead(position, length, buffer, reason); };
  }
  return readOperation_;
}

const WBPagedFileContent::BufferOperation& CorrectedFileContent::rereadOperation() {
  return operationOnce<CorrectedFileContent>(rereadOperation_, &CorrectedFileContent::correctedReread);
}

int64_t CorrectedFileContent::correctedReread(uint64_t position, size_t length, void* buffer, WBFileRangeMap* map) {
  // Without a caller's map the failures go into a scratch map that is dropped on return. Such a
  // caller learns only the byte count, not which ranges stayed bad.
  if (map) return int64_t(repairingReread(position, length, buffer, *map, rewriteCorrectedData_));
  WBFileRangeMap scratch{static_cast<int64_t>(position), static_cast<int64_t>(length)};
  return int64_t(repairingReread(position, length, buffer, scratch, rewriteCorrectedData_));
}

const WBPagedFileContent::BufferOperation& CorrectedFileContent::writeOperation() {
  return operationOnce<CorrectedFileContent>(writeOperation_, &CorrectedFileContent::correctedWrite);
}

// ---- Stripe memory ----

uint8_t* CorrectedFileContent::stripeAt(uint8_t* data, size_t length, size_t offset) {
  // Example with a stripe of 32768 and a buffer of 40000 bytes: offset 0 is used in place, while
  // offset 32768 yields the scratch stripe with 7232 data bytes followed by 25536 zeros. The
  // scratch is shared, so the result holds only until the next call that needs it.
  size_t stripeSize = size_t(bufferSize());
  if (offset + stripeSize <= length) return data + offset;
  // The last stripe of a short buffer: coded as if zeros followed the data.
  stripeScratch_.assign(stripeSize, 0);
  // The guard keeps length - offset, which is unsigned, from wrapping when the offset lies at or
  // past the end; the stripe is then all zeros.
  if (offset < length) std::memcpy(stripeScratch_.data(), data + offset, length - offset);
  return stripeScratch_.data();
}

void CorrectedFileContent::copyBackStripe(uint8_t* data, size_t length, size_t offset, const uint8_t* stripe) {
  // Pointer equality tells that stripeAt() handed out the buffer itself and there is nothing to
  // copy. From the scratch stripe only the bytes that fit in the buffer go back, never the zero
  // padding.
  if (stripe == data + offset || offset >= length) return;
  std::memcpy(data + offset, stripe, std::min(length - offset, size_t(bufferSize())));
}

void CorrectedFileContent::pointCoderAt(uint8_t* stripe) {
  // The coder works directly on these blocks, so a rebuild changes the stripe in place. The stripe
  // memory must stay valid until the coder's next encode, verify or restore has finished.
  uint64_t blockSize = coder_->blockSize();
  for (uint32_t j = 0; j < coder_->deviceCount(); ++j) coder_->setBufferForDevice(stripe + j * blockSize, j);
}

// ---- Writing ----

size_t CorrectedFileContent::codeBatchStripes(size_t stripes) {
  // Code blocks of consecutive stripes are gathered so that each code file gets one write
  // per batch instead of one per stripe; a batch stays near 1 MiB whatever the level.
  constexpr uint64_t kBatchBytes = 1u << 20;
  // With 4 code blocks of 4096 bytes a stripe needs 16384 bytes, giving a batch of 64 stripes; a
  // transfer of 10 stripes lowers that to 10. The inner maximum avoids dividing by zero when there
  // are no code blocks, the outer one keeps a batch at one stripe or more.
  uint64_t perStripe = uint64_t(coder_->codeCount()) * coder_->blockSize();
  size_t batch = size_t(std::max<uint64_t>(1, kBatchBytes / std::max<uint64_t>(perStripe, 1)));
  batch = std::min(batch, stripes);
  // Batch memory is replaced only when a larger batch is asked for. A batch of one stripe
  // allocates nothing, because the caller then encodes into the content's own code buffers.
  if (batch > 1 && batchStripes_ < batch) {
    batchMemory_.reset(static_cast<uint8_t*>(std::aligned_alloc(4096, size_t(perStripe) * batch)));
    if (!batchMemory_) KLThrowAssert(__func__, "CorrectedFileContent", __FILE__, __LINE__, "%s is nil", "batchMemory");
    batchStripes_ = batch;
  }
  return batch;
}

void CorrectedFileContent::writeCodeBatch(uint8_t* const* codeBase, uint64_t codePosition, size_t bytesPerFile) {
  // Files are written in index order and a short write counts as a failure, reported at the first
  // byte that was not written. The files before the failing one have already received their new
  // blocks by then.
  for (uint32_t i = 0; i < coder_->codeCount(); ++i) {
    size_t written = codeFiles_[i]->writeAtPosition(codePosition, codeBase[i], bytesPerFile, kCodeBlockWriteReason);
    if (written != bytesPerFile) {
      throw KLException(KLException::IO, kCodeBlockWriteReason)
          .setStrPath(codeFiles_[i]->path())
          .setFilePosition(codePosition + written)
          .setLength(bytesPerFile - written);
    }
  }
}

void CorrectedFileContent::generateCorrectionCodesAtPosition(uint64_t position, const void* data, size_t length) {
  if (length == 0) return;
  uint64_t stripeSize = bufferSize();
  if (position % stripeSize != 0) raiseUnaligned(path(), position);
  allocateCodeBuffers();
  const uint64_t blockSize = coder_->blockSize();
  const uint32_t m = coder_->codeCount();
  // A short last stripe counts as a whole one: 40000 bytes over stripes of 32768 make 2 stripes,
  // and each code file receives 2 full blocks.
  const size_t stripes = size_t((length + stripeSize - 1) / stripeSize);
  const size_t batch = codeBatchStripes(stripes);
  // Code block i of stripe s of a batch goes to base[i] + s x blockSize (the content's own
  // code buffers when a batch is one stripe).
  std::vector<uint8_t*> base(m);
  // The blocks of one code file lie next to each other so that a single write covers them. With a
  // batch of 64 and blocks of 4096, base[1] starts 262144 bytes in, and stripe 3 of code file 1
  // lies at 262144 + 12288.
  for (uint32_t i = 0; i < m; ++i) base[i] = batch > 1 ? batchMemory_.get() + size_t(i) * batch * blockSize : codeBuffers_[i];
  // The coder's code buffers go back to the content's own on every way out.
  struct RestoreCodeBuffers {
    CorrectedFileContent& content;
    // Verification and repair read code blocks into codeBuffers_ and expect the coder to look
    // there. A coder left pointing into batch memory would compare or rebuild the wrong bytes,
    // also after a write that raised.
    ~RestoreCodeBuffers() {
      for (uint32_t i = 0; i < content.coder_->codeCount(); ++i) {
        content.coder_->setBufferForCode(content.codeBuffers_[i], i);
      }
    }
  } restore{*this};
  // The coder reads the stripe only; the copy of a short last stripe is what gets the zeros.
  auto* bytes = const_cast<uint8_t*>(static_cast<const uint8_t*>(data));
  // With k = 8 and blocks of 4096 a stripe is 32768 bytes, so data position 98304 is stripe 3 and
  // its code blocks lie at 12288 in each code file.
  uint64_t codePosition = position / stripeSize * blockSize;
  for (size_t first = 0; first < stripes; first += batch) {
    size_t count = std::min(batch, stripes - first);
    for (size_t s = 0; s < count; ++s) {
      // Each stripe is encoded before stripeAt() runs again, which is what allows one scratch
      // stripe to serve the whole transfer.
      pointCoderAt(stripeAt(bytes, length, size_t((first + s) * stripeSize)));
      for (uint32_t i = 0; i < m; ++i) coder_->setBufferForCode(base[i] + s * blockSize, i);
      coder_->generateCodeBlocks();
    }
    size_t bytesPerFile = size_t(count * blockSize);
    writeCodeBatch(base.data(), codePosition, bytesPerFile);
    codePosition += bytesPerFile;
  }
}

int64_t CorrectedFileContent::correctedWrite(uint64_t position, size_t length, const void* data,
                                             const std::string& reason) {
  // Comes before the codes are generated, since generating them already writes to the code files.
  // A refused write thus leaves the companions as they were.
  checkWritable();
  // Code blocks reach the disk first, then the checksums, then the data.
  generateCorrectionCodesAtPosition(position, data, length);
  return checksumedWrite(position, length, data, reason);
}

void CorrectedFileContent::checkBufferFill(uint64_t position, const void* data, size_t count) {
  try {
    ChecksumedFileContent::checkBufferFill(position, data, count);
  } catch (const KLException& e) {
    // Other failures say nothing about damaged bytes and go on to the caller. The repair below is
    // made in memory only, without writing back, and raises when a block cannot be rebuilt, so new
    // codes are not computed over bad data.
    if (!e.hasFlag(".badchecksum")) throw;
    // A partial write is about to seal this stripe with new codes: mend it first, or refuse.
    // The buffer is the content's own stripe buffer, which the caller hands over read-only.
    repairOrRaise(position, size_t(bufferSize()), const_cast<void*>(data), false);
  }
}

// ---- Normal reading ----

int64_t CorrectedFileContent::normalRead(uint64_t position, size_t length, void* buffer, const std::string& reason) {
  size_t count = 0;
  try {
    count = paddedReadAtPosition(position, buffer, length, reason);
  } catch (const KLException& e) {
    // Reaching the end of the file is not damage, and without code blocks there is nothing to
    // rebuild from; both go to the caller unchanged.
    if (e.hasFlag(".EOF") || coder_->codeCount() == 0) throw;
    // A block that cannot be read is rebuilt from the rest of its stripe.
    return int64_t(repairOrRaise(position, length, buffer, rewriteCorrectedData_));
  }
  if (validateChecksums()) {
    try {
      validateChecksumsAtPosition(position, buffer, count);
    } catch (const KLException& e) {
      // Only a checksum that disagrees leads to a repair. Any other validation problem, such as a
      // checksum that could not be obtained, is passed on.
      if (!e.hasFlag(".badchecksum")) throw;
      try {
        count = repairOrRaise(position, length, buffer, rewriteCorrectedData_);
      } catch (const KLException&) {
        // When the repair raised, count still holds the result of the first read, so the test
        // below asks whether the uncheckable page lies in the bytes read. If it does not, the bare
        // throw passes on the failure of the repair, not the first checksum error.
        std::optional<uint64_t> page = uncheckablePage();
        if (!page || *page < position || *page >= position + count) throw;
        // The end page of an interrupted write, which its codes cannot mend either: read
        // it as it stands; every other page must still hold.
        count = paddedReadAtPosition(position, buffer, length, reason);
        // The range is read again above because the failed repair worked in the same buffer.
        validateChecksumsPassingEnd(position, buffer, count);
      }
    }
  }
  // Both sizes are needed: count decides how many stripes are checked, length how much of the
  // buffer may be touched when the last stripe is taken from it.
  if (validateCorrectionCodes_ && count > 0) verifyStripes(position, static_cast<uint8_t*>(buffer), length, count);
  return int64_t(count);
}

void CorrectedFileContent::verifyStripes(uint64_t position, uint8_t* data, size_t length, size_t count) {
  uint64_t stripeSize = bufferSize();
  if (position % stripeSize != 0) raiseUnaligned(path(), position);
  allocateCodeBuffers();
  uint64_t blockSize = coder_->blockSize();
  uint64_t codePosition = position / stripeSize * blockSize;
  // Data and code blocks advance together: one stripe of data for one block in each code file. The
  // stored blocks are read into codeBuffers_, where the coder compares them with the data it was
  // pointed at.
  for (size_t offset = 0; offset < count; offset += size_t(stripeSize), codePosition += blockSize) {
    pointCoderAt(stripeAt(data, length, offset));
    for (uint32_t i = 0; i < coder_->codeCount(); ++i) {
      size_t got = codeFiles_[i]->readAtPosition(codePosition, codeBuffers_[i], size_t(blockSize), kCodeBlockReadReason);
      if (got < blockSize) {
        throw KLException(KLException::IO, kCodeBlockReadReason)
            .setFlag(".EOF")
            .setStrPath(codeFiles_[i]->path())
            .setFilePosition(codePosition + got)
            .setLength(blockSize - got);
      }
    }
    // A mismatch is raised and not repaired, because it does not tell which block of the stripe is
    // the wrong one; without a failed checksum or read there is no known erasure to rebuild.
    if (!coder_->verifyCodeBlocks()) {
      throw KLException(KLException::IO, "bad correction codes")
          .setFlag(".badcorrection")
          .setStrPath(path())
          .setFilePosition(position);
    }
  }
}

size_t CorrectedFileContent::repairOrRaise(uint64_t position, size_t length, void* buffer, bool rewrite) {
  WBFileRangeMap map{static_cast<int64_t>(position), static_cast<int64_t>(length)};
  size_t count = repairingReread(position, length, buffer, map, rewrite);
  // Repaired ranges have been cleared from the map by now, so what remains is either past the end
  // of the file or lost. The first lost range names the failure's position and length, and the
  // whole map travels along as a detail.
  for (const auto& range : map.exceptions()) {
    const KLExceptionRef& cause = range->exception();
    if (hasFlag(cause, ".EOF")) continue;
    KLException failure(KLException::Data, cause->reason());
    failure.setFlag(".DataBad").setStrPath(path());
    failure.setFilePosition(uint64_t(range->range().position)).setLength(uint64_t(range->range().length));
    failure.setCause(*cause).setDetail(PlistValue(map.description()), "failure map");
    throw failure;
  }
  return count;
}

// ---- Regenerate mode ----

int64_t CorrectedFileContent::regenerateRead(RegenerateState& state, uint64_t position, size_t length, void* buffer,
                                             const std::string& reason) {
  // Codes must be rebuilt without gaps, so a read that jumps ahead catches up first. With the
  // frontier at 0, stripes of 32768 and a read at 98304, the loop reads at 0, 32768 and 65536.
  // Each of these calls comes back into this method with position equal to the frontier, so it
  // skips this block and moves the frontier by one stripe.
  if (state.frontier < position && position < state.capturedEof) {
    // Stripes between the frontier and this read are rebuilt first, in order.
    std::vector<uint8_t> scratch(static_cast<size_t>(bufferSize()));
    while (state.frontier < position) {
      uint64_t at = state.frontier;
      readOperation()(at, scratch.size(), scratch.data(), reason, nullptr);
      // Ends the loop when a pass did not move the frontier, which would otherwise repeat forever.
      if (state.frontier <= at) break;
    }
  }
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t count = 0;
  // The read error is kept instead of raised at once: damage may still be repaired below, and an
  // end-of-file error must first let the frontier advance.
  std::optional<KLException> held;
  try {
    count = paddedReadAtPosition(position, bytes, length, reason);
  } catch (const KLException& e) {
    held = e;
  }
  // Away from the frontier this is a plain read: the codes and checksums are neither consulted nor
  // rebuilt, and a held error is simply raised.
  if (position != state.frontier) {
    if (held) throw *held;
    return int64_t(count);
  }
  // When the checksum file is not writable nothing is rebuilt, yet the frontier still moves so
  // that later reads do not try to catch up over the same stripes.
  if (checksumFile()->isWritable()) {
    // Codes and checksums are rebuilt only from data that proves good: blocks whose
    // checksums fail (or that cannot be read) are repaired from their stripe first, and
    // a stripe that cannot be repaired stops the regeneration here.
    if (held && !held->hasFlag(".EOF")) {
      // Repairs are written back here whatever rewriteCorrectedData_ says, since the codes made
      // next must describe the bytes in the file. A failed repair raises before the frontier
      // moves, so the next read at this position tries the same stripe again.
      count = repairOrRaise(position, length, bytes, true);
      held.reset();
    } else if (!held) {
      count = checkBeforeRegenerating(position, length, bytes, count, reason);
    }
    if (!held) {
      generateCorrectionCodesAtPosition(position, bytes, count);
      generateChecksumsAtPosition(position, bytes, count);
    }
  }
  // Advances by the requested length, not by the bytes read, so a short read at the end still puts
  // the frontier past the last stripe.
  state.frontier = position + length;
  if (held) throw *held;
  return int64_t(count);
}

size_t CorrectedFileContent::checkBeforeRegenerating(uint64_t position, size_t length, uint8_t* buffer, size_t count,
                                                     const std::string& reason) {
  (void)reason;
  if (count == 0) return 0;
  uint64_t page = pageSize();
  // Pages past the end of the checksum file have no checksum yet: there is nothing to
  // prove them against, so they are taken as they are.
  uint64_t storedPages = checksumFile()->eof() / PageChecksumFormat::kEntrySize;
  uint64_t firstPage = position / page;
  // Compared before subtracting because the values are unsigned; a read wholly past the stored
  // entries has 0 checkable pages.
  uint64_t checkablePages = storedPages > firstPage ? storedPages - firstPage : 0;
  size_t checkable = size_t(std::min<uint64_t>(count, checkablePages * page));
  if (checkable == 0) return count;
  try {
    validateChecksumsAtPosition(position, buffer, checkable);
  } catch (const KLException& e) {
    if (!e.hasFlag(".badchecksum")) throw;
    return repairOrRaise(position, length, buffer, true);
  }
  return count;
}

// ---- The repairing re-read ----

size_t CorrectedFileContent::repairingReread(uint64_t position, size_t length, void* buffer, WBFileRangeMap& map,
                                             bool rewrite) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  // The map connects the steps: this call records read failures in it, checksumPass() adds
  // checksum failures, and repairStripe() picks the lost blocks from it and clears those it
  // rebuilds.
  size_t count = reread_Position(position, bytes, length, map);
  if (count == 0) return 0;
  uint64_t stripeSize = bufferSize();
  if (position % stripeSize != 0) raiseUnaligned(path(), position);
  allocateCodeBuffers();
  // Must run over the buffer before any stripe is repaired, because a block that was read without
  // error but fails its checksum is known as lost only through this pass.
  checksumPass(position, bytes, length, count, map);
  uint64_t codePosition = position / stripeSize * coder_->blockSize();
  for (size_t offset = 0; offset < count; offset += size_t(stripeSize), codePosition += coder_->blockSize()) {
    uint8_t* stripe = stripeAt(bytes, length, offset);
    size_t stripeCount = std::min(count - offset, size_t(stripeSize));
    repairStripe(position, position + offset, stripe, stripeCount, codePosition, map, rewrite);
    // Needed for a short last stripe, which was repaired in scratch memory; without it the rebuilt
    // bytes would not reach the caller.
    copyBackStripe(bytes, length, offset, stripe);
  }
  return count;
}

void CorrectedFileContent::checksumPass(uint64_t position, uint8_t* data, size_t length, size_t count,
                                        WBFileRangeMap& map) {
  uint64_t page = pageSize();
  std::vector<uint8_t> lastPage;
  // Pages are validated one at a time so that a failure marks just its own page. One call over the
  // whole range would stop at the first bad page and leave the later ones unmarked.
  for (size_t offset = 0; offset < count; offset += size_t(page)) {
    const uint8_t* at = data + offset;
    if (offset + page > length) {
      // A page cut short by the caller's buffer is checked as zeros past the data.
      lastPage.assign(size_t(page), 0);
      std::memcpy(lastPage.data(), at, length - offset);
      at = lastPage.data();
    }
    try {
      validateChecksumsAtPosition(position + offset, at, size_t(page));
    } catch (const KLException& e) {
      if (validationFatal()) throw;
      if (e.hasFlag(".badchecksum")) {
        auto failure = std::make_shared<const KLException>(e);
        // A read failure already recorded there is kept.
        map.updateExceptionsInRange(WBFileRange{int64_t(position + offset), int64_t(page)},
                                    [&](int64_t, int64_t, const KLExceptionRef& existing) {
                                      // Keeping the read failure matters later: repairStripe()
                                      // treats a block marked only with ".badchecksum" as possibly
                                      // intact, but bytes that could not be read must not pass as
                                      // such.
                                      return existing ? existing : failure;
                                    });
      } else {
        LogLine line = Logr::log(kLogDebug, nullptr, "ignore problem verifying checksum; assume data is valid");
        Logr::log(kLogDebug, line, e);
      }
    }
  }
}

void CorrectedFileContent::repairStripe(uint64_t position, uint64_t stripePosition, uint8_t* stripe,
                                        size_t stripeCount, uint64_t codePosition, WBFileRangeMap& map,
                                        bool rewrite) {
  const uint64_t blockSize = coder_->blockSize();
  const uint32_t k = coder_->deviceCount();
  const uint32_t m = coder_->codeCount();

  // Data blocks with a failure other than lying past the end of the file are lost.
  coder_->resetErasures();
  pointCoderAt(stripe);
  std::vector<uint32_t> lostData;
  std::vector<bool> readFailed;
  for (uint32_t j = 0; j < k; ++j) {
    WBFileRange block{int64_t(stripePosition + j * blockSize), int64_t(blockSize)};
    bool lost = false;
    bool unreadable = false;
    for (const auto& failure : map.exceptionsOverlappingRange(block)) {
      if (hasFlag(failure, ".EOF")) continue;
      lost = true;
      // With a mere checksum mismatch the bytes were read and may be right. After a read failure
      // they mean nothing, and rebuiltBlockHolds() must not compare against them.
      if (!hasFlag(failure, ".badchecksum")) unreadable = true;
    }
    if (!lost) continue;
    coder_->eraseDevice(j);
    // lostData and readFailed grow together, so entry t of both, and of the scratch copy made
    // later, describes the same lost block.
    lostData.push_back(j);
    readFailed.push_back(unreadable);
  }

  // Code blocks: read and checksum failures; a block whose checksum is only missing is used as read.
  std::vector<uint32_t> lostCodes;
  std::vector<KLExceptionRef> codeProblems;
  for (uint32_t i = 0; i < m; ++i) {
    // The code file reports its failures in a map instead of raising, so one bad code block does
    // not prevent the use of the others.
    auto codeMap = codeFiles_[i]->rereadAtPosition(codePosition, codeBuffers_[i], size_t(blockSize));
    bool first = true;
    for (const auto& range : codeMap->exceptions()) {
      const KLExceptionRef& failure = range->exception();
      if (first) {
        LogLine line = recoverySubProblemLine("Problems reading correction code blocks", failure.get());
        Logr::logFormat(kLogDetails, line, "block [%u] for offset %llu", i, static_cast<unsigned long long>(position));
        first = false;
      }
      if (validationFatal()) throw *failure;
      // One code block can have several failing ranges. As i only grows, looking at the last entry
      // is enough to erase and list each block once.
      if (!hasFlag(failure, ".missingchecksum") && (lostCodes.empty() || lostCodes.back() != i)) {
        coder_->eraseCodeBlock(i);
        lostCodes.push_back(i);
      }
      // Every failure is kept, also those that did not erase the block, because
      // acceptIntactStripe() has to see them all.
      codeProblems.push_back(failure);
    }
  }

  // Noted before the early return, so damage in the codes is counted even when the data is intact
  // and nothing gets repaired.
  for (uint32_t i : lostCodes) tally_->noteBadCodeBlock(i, codePosition);
  // Damaged code blocks alone do not affect the data handed out, so they are rebuilt only when
  // repairs are written back.
  if (lostData.empty() && (lostCodes.empty() || !rewrite)) return;
  if (forbidCorrection_) {
    throw KLException(KLException::IO, "error correction disabled").setStrPath(path()).setFilePosition(stripePosition);
  }

  // The lost blocks as read: a rebuilt block must agree with its checksum, or with these.
  lostScratch_.resize(lostData.size() * size_t(blockSize));
  // Restoring overwrites the lost blocks in place, hence the copy. With blocks 2 and 5 lost and
  // 4096 bytes each, block 5 is copied from stripe offset 20480 to scratch offset 4096.
  for (size_t t = 0; t < lostData.size(); ++t) {
    std::memcpy(lostScratch_.data() + t * blockSize, stripe + lostData[t] * blockSize, size_t(blockSize));
  }
  try {
    uint32_t erasures = coder_->erasureCount();
    coder_->restoreData();
    LogLine corrections = recoverySubProblemLine("Data corrections", nullptr);
    if (corrections && corrections->count() <= 59) {
      Logr::log(kLogDebug, corrections, "failure map", PlistValue(map.description()));
    }
    std::vector<uint32_t> repaired;
    for (size_t t = 0; t < lostData.size(); ++t) {
      uint32_t j = lostData[t];
      uint64_t blockPosition = stripePosition + j * blockSize;
      uint8_t* rebuilt = stripe + j * blockSize;
      const uint8_t* asRead = lostScratch_.data() + t * blockSize;
      if (!rebuiltBlockHolds(blockPosition, rebuilt, asRead, readFailed[t])) {
        // The code disagrees with the block's own checksum: keep the block as read and its failure.
        std::memcpy(rebuilt, asRead, size_t(blockSize));
        Logr::logFormat(kLogFailure, corrections, "rebuilt block at offset %llu disagrees with its checksum",
                        static_cast<unsigned long long>(blockPosition));
        // The block stays out of the repaired list, so it is not written back, and its failure
        // stays in the map, where repairOrRaise() finds it and raises.
        continue;
      }
      // Cleared up to the end of the file; what lies past it stays marked so.
      map.updateExceptionsInRange(WBFileRange{int64_t(blockPosition), int64_t(blockSize)},
                                  [](int64_t, int64_t, const KLExceptionRef& existing) {
                                    return hasFlag(existing, ".EOF") ? existing : KLExceptionRef();
                                  });
      Logr::logFormat(kLogCaution, corrections, "%s %llu bytes at offset %llu (%u of %lu)",
                      rewrite ? "corrected" : "reconstructed", static_cast<unsigned long long>(blockSize),
                      static_cast<unsigned long long>(blockPosition), unsigned(t + 1), static_cast<unsigned long>(erasures));
      repaired.push_back(j);
      tally_->noteRebuiltPage(blockPosition);
    }
    if (rewrite && isWritable()) {
      rewriteRepairs(position, stripePosition, stripe, codePosition, repaired, lostCodes, corrections);
    }
  } catch (const KLException& e) {
    // More blocks were lost than the code can rebuild, for example 3 with m = 2. The stripe may
    // still be intact under wrong checksums; if that cannot be shown, the failures simply stay in
    // the map for the caller.
    if (e.hasFlag(".overerasure")) {
      acceptIntactStripe(stripePosition, stripe, stripeCount, codePosition, map, codeProblems, rewrite);
      return;
    }
    KLException failure(e);
    failure.setDetail(PlistValue(map.description()), "failure map");
    LogLine line = Logr::logFormat(kLogFailure, recoveryProblemsLogLine(),
                                   "Failures encountered repairing %u data pages near offset %llu",
                                   unsigned(lostData.size()), static_cast<unsigned long long>(stripePosition));
    Logr::log(kLogDebug, line, failure);
    throw failure;
  }
}

bool CorrectedFileContent::rebuiltBlockHolds(uint64_t blockPosition, const uint8_t* rebuilt, const uint8_t* asRead,
                                             bool readFailed) {
  try {
    // A match settles it. On a mismatch the rebuilt block is accepted only if it equals the bytes
    // as read: data and codes then agree, and the stored checksum stands alone against them.
    validateChecksumsAtPosition(blockPosition, rebuilt, size_t(coder_->blockSize()));
    return true;
  } catch (const KLException& e) {
    // No checksum to hold it against: the code is all there is.
    if (!e.hasFlag(".badchecksum")) return true;
  }
  // Only the checksum is wrong when the block as read already agreed with the stripe.
  return !readFailed && std::memcmp(rebuilt, asRead, size_t(coder_->blockSize())) == 0;
}

void CorrectedFileContent::rewriteRepairs(uint64_t position, uint64_t stripePosition, const uint8_t* stripe,
                                          uint64_t codePosition, const std::vector<uint32_t>& dataBlocks,
                                          const std::vector<uint32_t>& codeBlocks, const LogLine& line) {
  try {
    checkWritable();
  } catch (const KLException& e) {
    // Companion files of the wrong length are not written over: the repair stays in memory.
    Logr::log(kLogDetails, line, e);
    return;
  }
  const uint64_t blockSize = coder_->blockSize();
  // Blocks at or past the end are skipped, and the last one is cut so that the repair does not
  // lengthen the file. With an end of 10000 and blocks of 4096, the block at 8192 gets 1808 bytes
  // written, while its checksum still covers the full 4096.
  uint64_t end = fileEof();
  for (uint32_t j : dataBlocks) {
    uint64_t blockPosition = stripePosition + j * blockSize;
    if (blockPosition >= end) continue;
    size_t length = size_t(std::min(blockSize, end - blockPosition));
    flushStat();
    WBWriteFileAtPos(*this, blockPosition, length, stripe + j * blockSize, "failed to rewrite corrected data");
    generateChecksumsAtPosition(blockPosition, stripe + j * blockSize, size_t(blockSize));
  }
  for (uint32_t i : codeBlocks) {
    // Restoring has put the rebuilt code blocks into codeBuffers_, so these are written as they
    // stand.
    codeFiles_[i]->writeAtPosition(codePosition, codeBuffers_[i], size_t(blockSize));
    Logr::logFormat(kLogDetails, line, "rewrote correction code block [%lu] for offset %llu",
                    static_cast<unsigned long>(i), static_cast<unsigned long long>(position));
  }
}

bool CorrectedFileContent::acceptIntactStripe(uint64_t stripePosition, uint8_t* stripe, size_t stripeCount,
                                              uint64_t codePosition, WBFileRangeMap& map,
                                              const std::vector<KLExceptionRef>& codeProblems, bool rewrite) {
  const uint64_t blockSize = coder_->blockSize();
  WBFileRange stripeRange{int64_t(stripePosition), int64_t(bufferSize())};
  // Intact under wrong checksums only when checksums are all that failed, everywhere.
  for (const auto& failure : map.exceptionsOverlappingRange(stripeRange)) {
    // A read failure in the stripe means some bytes were never seen, so it cannot be declared
    // intact. The same strictness applies to the code blocks below, where even an absent checksum
    // is enough to refuse.
    if (!hasFlag(failure, ".badchecksum") && !hasFlag(failure, ".EOF")) return false;
  }
  for (const auto& failure : codeProblems) {
    if (!hasFlag(failure, ".badchecksum")) return false;
  }
  pointCoderAt(stripe);
  // codeBuffers_ still holds the code blocks that repairStripe() read. If they equal the codes of
  // the data, the bytes confirm each other and the checksums are what is wrong.
  if (!coder_->verifyCodeBlocks()) return false;

  // Has to happen before the map is cleared below, since the failures there tell which pages to
  // note. The break counts a page once even when several ranges overlap it.
  for (uint32_t j = 0; j < coder_->deviceCount(); ++j) {
    WBFileRange block{int64_t(stripePosition + j * blockSize), int64_t(blockSize)};
    for (const auto& failure : map.exceptionsOverlappingRange(block)) {
      if (hasFlag(failure, ".badchecksum")) {
        tally_->noteRebuiltPage(uint64_t(block.position));
        break;
      }
    }
  }
  LogLine line = recoverySubProblemLine("Incorrect checksums", nullptr);
  Logr::logFormat(kLogDetails, line, "%s for data near offset %llu", rewrite ? "repaired" : "ignored",
                  static_cast<unsigned long long>(stripePosition));
  map.updateExceptionsInRange(stripeRange, [](int64_t, int64_t, const KLExceptionRef& existing) {
    return hasFlag(existing, ".badchecksum") ? KLExceptionRef() : existing;
  });
  // From here on only the stored checksums are at stake. The stripe already counts as good in
  // memory, so failing to write still answers true.
  if (!rewrite || !isWritable()) return true;
  try {
    checkWritable();
  } catch (const KLException& e) {
    Logr::log(kLogDetails, line, e);
    return true;
  }
  // Covers just the bytes read in this stripe, not the padding that follows them in a short last
  // stripe.
  generateChecksumsAtPosition(stripePosition, stripe, stripeCount);
  // One code block with a bad checksum is enough to renew the checksums of all code blocks of the
  // stripe, which were just verified together.
  if (!codeProblems.empty()) {
    for (uint32_t i = 0; i < coder_->codeCount(); ++i) {
      codeFiles_[i]->generateChecksumsAtPosition(codePosition, codeBuffers_[i], size_t(blockSize));
    }
    Logr::logFormat(kLogDetails, line, "repaired %u checksums for corrections codes near data offset %llu",
                    coder_->codeCount(), static_cast<unsigned long long>(stripePosition));
  }
  return true;
}

// ---- Checking the code blocks ----

bool CorrectedFileContent::bufferCompanionsFit(uint64_t position, uint8_t* buffer) {
  // The coder and codeBuffers_ are shared with the transfers, so both must stay untouched by
  // others from the encoding to the last comparison.
  TransferLock lock(*this);
  const uint32_t m = coder_->codeCount();
  if (m == 0) return true;
  allocateCodeBuffers();
  pointCoderAt(buffer);
  coder_->generateCodeBlocks();
  const uint64_t blockSize = coder_->blockSize();
  const uint64_t codePosition = position / bufferSize() * blockSize;
  // The fresh codes occupy codeBuffers_, so the stored blocks need a buffer of their own to be
  // compared with them.
  std::vector<uint8_t> stored(size_t(blockSize), 0);
  for (uint32_t i = 0; i < m; ++i) {
    const auto& file = codeFiles_[i];
    // A missing code file is reported where the code files are opened.
    if (!file || !file->isOpen()) continue;
    auto map = file->rereadAtPosition(codePosition, stored.data(), size_t(blockSize));
    // Any recorded failure means the companions do not fit, including a missing checksum, although
    // repairStripe() would still use such a block.
    if (!map->exceptions().empty()) return false;
    if (std::memcmp(stored.data(), codeBuffers_[i], size_t(blockSize)) != 0) return false;
  }
  return true;
}

uint64_t CorrectedFileContent::checkCodeBlockChecksums() {
  TransferLock lock(*this);
  const uint64_t blockSize = coder_->blockSize();
  // Runs of blocks per read; a failure is pinned to the blocks its range covers.
  const uint64_t run = blockSize * 64;
  std::vector<uint8_t> buffer(static_cast<size_t>(run));
  uint64_t found = 0;
  for (uint32_t i = 0; i < codeFiles_.size(); ++i) {
    const auto& file = codeFiles_[i];
    if (!file || !file->isOpen()) continue;
    const uint64_t end = file->eof();
    for (uint64_t position = 0; position < end; position += run) {
      const size_t length = size_t(std::min(run, end - position));
      auto map = file->rereadAtPosition(position, buffer.data(), length);
      // A set, because several failing ranges can touch the same block, which must be counted
      // once.
      std::set<uint64_t> bad;
      for (const auto& range : map->exceptions()) {
        const KLExceptionRef& failure = range->exception();
        if (hasFlag(failure, ".EOF") || hasFlag(failure, ".missingchecksum")) continue;
        // The start is rounded down to a block boundary so that a partly covered block is
        // included. A failure at 5000 of 4000 bytes, with blocks of 4096, marks the blocks at 4096
        // and 8192.
        const uint64_t from = uint64_t(range->range().position) / blockSize * blockSize;
        const uint64_t to = uint64_t(range->range().position + range->range().length);
        for (uint64_t block = from; block < to; block += blockSize) bad.insert(block);
      }
      for (uint64_t block : bad) tally_->noteBadCodeBlock(i, block);
      found += bad.size();
    }
  }
  return found;
}

// ---- Kind tests ----

bool correctable(const WBFileContentRef& content) { return correctableContent(content) != nullptr; }

// Answers null both for an empty reference and for a content of another class. The result shares
// ownership with the argument.
std::shared_ptr<CorrectedFileContent> correctableContent(const WBFileContentRef& content) {
  return std::dynamic_pointer_cast<CorrectedFileContent>(content);
}

}  // namespace kavrell
