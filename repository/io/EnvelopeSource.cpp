#include "repository/io/EnvelopeSource.h"

#include <optional>

#include "foundation/Logr.h"
#include "repository/io/ByteStreamCoder.h"

namespace kavrell {

namespace {

// Ends the re-read bracket however the re-read leaves.
class RereadBracket {
 public:
  explicit RereadBracket(EnvelopeSource& source) : source_(source) { source_.beginRereading(); }
  ~RereadBracket() {
    try {
      source_.endRereading();
    } catch (...) {
      // Ending a re-read only restores caching advice.
    }
  }
  RereadBracket(const RereadBracket&) = delete;
  RereadBracket& operator=(const RereadBracket&) = delete;

 private:
  EnvelopeSource& source_;
};

KLException invalidEnvelopeType(uint64_t position, uint8_t type, uint32_t field) {
  return KLException(KLException::Data, "invalid envelope type")
      .setFilePosition(position)
      .setHexDetail(uint64_t(type) << 24, "Type")
      .setLength(field);
}

}  // namespace

EnvelopeSource::EnvelopeSource() : byteStreamDecoder_(ByteStreamCoder::defaultDecoder()) {}

std::shared_ptr<ByteStreamCoder> EnvelopeSource::byteStreamDecoder() const {
  std::lock_guard<std::mutex> lock(decoderLock_);
  return byteStreamDecoder_;
}

void EnvelopeSource::setByteStreamDecoder(std::shared_ptr<ByteStreamCoder> decoder) {
  std::lock_guard<std::mutex> lock(decoderLock_);
  byteStreamDecoder_ = std::move(decoder);
}

void EnvelopeSource::readSourceAt(uint64_t, uint64_t, void*, const std::string&, const KLException*) {}

SourceEnvelopeRef EnvelopeSource::envelopeFromContentAt(uint64_t, uint64_t, uint64_t, const KLException*) {
  return nullptr;
}

uint32_t EnvelopeSource::readChecksumAt(uint64_t, const KLException*) { return 0; }

uint32_t EnvelopeSource::fillStatusAt(uint64_t, uint64_t) { return kFillContentNotExamined; }

bool EnvelopeSource::runsPastEnd(uint64_t end) {
  uint64_t sourceEnd = endPosition();
  return sourceEnd != 0 && end > sourceEnd;
}

// ---- Reading envelopes ----

// One read of an envelope: the first attempt, and when it fails with a named exception,
// that exception marked ".DataBad" with this source's class and one re-read under the
// source lock, bracketed by beginRereading/endRereading (`again` with the failure). A
// re-read that succeeds is logged; one that fails raises its own marked exception.
//
// The first attempt takes no lock: it reads with positioned calls into memory of its own,
// and what it shares (the file's page buffer, the source's remembered lengths) guards
// itself. Several threads so read envelopes of one file side by side; only their
// re-reads, rare and slow, take turns.
template <typename Read, typename Again>
auto EnvelopeSource::readWithReread(const KLException* retry, Read once, Again again) -> decltype(once()) {
  std::optional<KLException> failure;
  try {
    auto result = once();
    if (retry) logRecovery(*retry);
    return result;
  } catch (const KLException& e) {
    failure = e;
  }
  failure->setFlag(".DataBad").setClass(className());
  if (retry) throw *failure;  // the re-read failed too; the first attempt ends the bracket
  std::unique_lock<std::mutex> hold;
  if (std::mutex* lock = sourceLock()) hold = std::unique_lock<std::mutex>(*lock);
  RereadBracket bracket(*this);
  return again(&*failure);
}

EnvelopeRef EnvelopeSource::envelopeAt(uint64_t position, const KLException* retry) {
  return readWithReread(
      retry, [&] { return readEnvelopeOnce(position, retry); },
      [&](const KLException* failure) { return envelopeAt(position, failure); });
}

uint64_t EnvelopeSource::readEnvelopeLengthAt(uint64_t position, const KLException* retry) {
  return readWithReread(
      retry, [&] { return readEnvelopeLengthOnce(position, retry); },
      [&](const KLException* failure) { return readEnvelopeLengthAt(position, failure); });
}

SourceEnvelopeRef EnvelopeSource::sourceEnvelopeAt(uint64_t position) {
  EnvelopeRef envelope = envelopeAt(position);
  auto data = std::dynamic_pointer_cast<SourceEnvelope>(envelope);
  if (data) return data;
  throw KLException(KLException::Data, "unexpected envelope class")
      .setFilePosition(position)
      .setClass(envelope ? envelope->className() : "nil")
      .setExpected(PlistValue(std::string("SourceEnvelope")))
      .setFlag(".DataBad");
}

EnvelopeSource::ParsedHeader EnvelopeSource::readHeaderAt(uint64_t position, const KLException* retry) {
  uint8_t word[4];
  readSourceAt(position, sizeof word, word, "cannot read envelope content length", retry);
  uint32_t header = loadBigEndian32(word);
  ParsedHeader parsed;
  parsed.type = EnvelopeHeaderType(header);
  parsed.field = EnvelopeHeaderField(header);
  if (header == kShortFillHeaderWord) {
    parsed.physicalLength = kShortFillLength;
    parsed.headerLength = kEnvelopeHeaderLength;
    return parsed;
  }
  switch (parsed.type) {
    case kEnvelopeTypeData:
      return parsed;
    case kEnvelopeTypeFill:
      parsed.physicalLength = parsed.field;
      parsed.headerLength = kEnvelopeHeaderLength;
      return parsed;
    case kEnvelopeTypeLongFill:
      readSourceAt(position + kEnvelopeHeaderLength, sizeof word, word, "cannot read long fill length", retry);
      parsed.physicalLength = (uint64_t(parsed.field) << 32) | loadBigEndian32(word);
      parsed.headerLength = kLongFillHeaderLength;
      return parsed;
    default:
      throw invalidEnvelopeType(position, parsed.type, parsed.field);
  }
}

SourceEnvelopeRef EnvelopeSource::wholeDataEnvelopeAt(uint64_t) { return nullptr; }

EnvelopeRef EnvelopeSource::readEnvelopeOnce(uint64_t position, const KLException* retry) {
  if (!retry) {
    if (SourceEnvelopeRef whole = wholeDataEnvelopeAt(position)) return whole;
  }
  ParsedHeader header = readHeaderAt(position, retry);
  if (header.headerLength != 0) return readFillEnvelope(position, header, retry);
  uint64_t length = header.field;
  uint64_t remaining = length + PaddingForContentLength(length) + kEnvelopeTrailerLength;
  bool pastEnd = length != 0 && runsPastEnd(position + kEnvelopeHeaderLength + remaining);
  if (length == 0 || length > maxContentLength() || pastEnd) {
    throw KLException(KLException::Data, "invalid envelope content length")
        .setFilePosition(position)
        .setLength(length)
        .setDecimalDetail(long(maxContentLength()), "Max");
  }
  SourceEnvelopeRef envelope = envelopeFromContentAt(position + kEnvelopeHeaderLength, length, remaining, retry);
  if (!envelope) throw invalidEnvelopeType(position, header.type, header.field);
  return envelope;
}

EnvelopeRef EnvelopeSource::readFillEnvelope(uint64_t position, const ParsedHeader& header,
                                             const KLException* retry) {
  uint64_t length = header.physicalLength;
  if (length < kShortFillLength || length % 8 != 0 || length < header.headerLength + kEnvelopeTrailerLength ||
      runsPastEnd(position + length)) {
    throw KLException(KLException::Data, "invalid fill envelope length")
        .setFilePosition(position)
        .setLength(length)
        .setDecimalDetail(long(header.type) << 24, "contentType");
  }
  auto fill = std::make_shared<FillEnvelope>(length, header.headerLength);
  uint64_t body = position + header.headerLength;
  uint32_t status = fillStatusAt(body, fill->zeroLength());
  if (status != kFillContentNotExamined) fill->setContentStatus(status);
  uint32_t checksum = readChecksumAt(body + fill->zeroLength(), retry);
  fill->setChecksum(checksum);
  uint32_t quick = FillEnvelope::checksumForPosition(position, length);
  if (checksum != kEmptyFillTrailer && checksum != quick) {
    throw KLException(KLException::Data, "bad fill envelope checksum")
        .setFilePosition(position)
        .setLength(length)
        .setHexDetail(checksum, "checksum")
        .setDecimalDetail(long(quick), "Expected");
  }
  return fill;
}

uint64_t EnvelopeSource::readEnvelopeLengthOnce(uint64_t position, const KLException* retry) {
  ParsedHeader header = readHeaderAt(position, retry);
  if (header.headerLength != 0) {
    // A walker steps by this length: one that cannot be a fill would stall or derail it.
    uint64_t length = header.physicalLength;
    if (length < kShortFillLength || length % 8 != 0 || length < header.headerLength + kEnvelopeTrailerLength ||
        runsPastEnd(position + length)) {
      throw KLException(KLException::Data, "invalid fill envelope length")
          .setFilePosition(position)
          .setLength(length)
          .setDecimalDetail(long(header.type) << 24, "contentType");
    }
    return length;
  }
  if (header.field == 0) {
    throw KLException(KLException::Data, "zero envelope content length").setFilePosition(position);
  }
  // The maximum is not checked here (a walker measures what it may not read), but an
  // envelope cut off by the end of the storage is reported, not stepped over.
  uint64_t length = PhysicalForContentLength(header.field);
  if (runsPastEnd(position + length)) {
    throw KLException(KLException::Data, "invalid envelope content length")
        .setFilePosition(position)
        .setLength(header.field)
        .setDecimalDetail(long(maxContentLength()), "Max");
  }
  return length;
}

void EnvelopeSource::logRecovery(const KLException& retry) {
  LogLine line =
      Logr::logPlaceholder(kLogWarning, nullptr, "Recovered from archive data read failures", "transientreaderrs");
  Logr::log(kLogDetails, line, retry);
}

}  // namespace kavrell
