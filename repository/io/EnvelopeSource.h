// EnvelopeSource: the abstract reader of envelopes (the wire format is
// EnvelopeFormat.h). It parses and checks the header, builds a SourceEnvelope (data,
// checksum verified) or a FillEnvelope, and when a read or a check fails it reads the
// same envelope once more, block by block (beginRereading/endRereading), before giving
// up with a "Data" or "IO" exception flagged ".DataBad". Lengths read from the storage
// are never trusted: they are checked against maxContentLength and the format's limits
// before anything is allocated or read.
//
// Subclasses supply the storage through the overridable primitives (readSourceAt,
// envelopeFromContentAt, readChecksumAt, fillStatusAt, ...): FileSource, the read-ahead
// sources, the stack engine's stream source.
//
// Ownership and threads: held by shared_ptr (make it with std::make_shared; the
// envelopes it makes hold it). Envelopes may be read from several threads at once as
// far as the primitives allow it (FileSource's do); the re-read after a failure runs
// under sourceLock() when the source has one. The fields may be set from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/KLException.h"
#include "repository/io/Envelope.h"

namespace kavrell {

class EnvelopeSource : public std::enable_shared_from_this<EnvelopeSource> {
 public:
  EnvelopeSource();
  EnvelopeSource(const EnvelopeSource&) = delete;
  EnvelopeSource& operator=(const EnvelopeSource&) = delete;
  virtual ~EnvelopeSource() = default;

  virtual std::string name() const { return "abstract EnvelopeSource"; }
  virtual uint64_t maxContentLength() const { return maxContentLength_.load(); }
  virtual void setMaxContentLength(uint64_t length) { maxContentLength_.store(length); }
  // The source this one reads from (a wrapping source answers the wrapped one).
  virtual std::shared_ptr<EnvelopeSource> backingSource() { return shared_from_this(); }
  virtual uint64_t endPosition() { return 0; }
  virtual uint64_t nativeBlockSize() { return 1024; }
  // Held for the re-read of an envelope after a failure (re-reads of one file take
  // turns); null: no locking.
  virtual std::mutex* sourceLock() { return nullptr; }
  virtual EnvelopeDataRef dataResourceReferences() const { return nullptr; }
  // A read-ahead source starts and stops reading ahead.
  virtual void primePump() {}
  virtual void stopPump() {}

  // The envelope at a position: a SourceEnvelope or a FillEnvelope. `retry` is the
  // failure of the first attempt when this is the re-read, null otherwise.
  virtual EnvelopeRef envelopeAt(uint64_t position, const KLException* retry = nullptr);
  // The physical length of the envelope at a position, from its header alone.
  virtual uint64_t readEnvelopeLengthAt(uint64_t position, const KLException* retry = nullptr);
  // The data envelope at a position: "Data" "unexpected envelope class" for a fill.
  SourceEnvelopeRef sourceEnvelopeAt(uint64_t position);

  // ---- Primitives for subclasses ----
  // Reads exactly length bytes; `throwing` is the reason of the exception raised on
  // failure. The base reads nothing.
  virtual void readSourceAt(uint64_t position, uint64_t length, void* buffer, const std::string& throwing,
                            const KLException* retry);
  // The data envelope whose content starts at a position, given its content length and
  // the bytes from the content to the envelope's end (content, padding, checksum).
  // The base answers null.
  virtual SourceEnvelopeRef envelopeFromContentAt(uint64_t position, uint64_t length, uint64_t physicalLength,
                                                  const KLException* retry);
  // The big-endian u32 trailer of a fill. The base answers 0.
  virtual uint32_t readChecksumAt(uint64_t position, const KLException* retry);
  // kFillContent... for a fill body; the base does not examine it.
  virtual uint32_t fillStatusAt(uint64_t position, uint64_t length);
  virtual void beginRereading() {}
  virtual void endRereading() {}

  bool rereadSuspectData() const { return rereadSuspectData_.load(); }
  virtual void setRereadSuspectData(bool on) { rereadSuspectData_.store(on); }
  virtual std::shared_ptr<ByteStreamCoder> byteStreamDecoder() const;
  virtual void setByteStreamDecoder(std::shared_ptr<ByteStreamCoder> decoder);

  std::string className() const { return EnvelopeClassName(typeid(*this)); }

 protected:
  // The header of the envelope at a position, decoded and checked (fills: their
  // physical length and header length).
  struct ParsedHeader {
    uint8_t type = 0;
    uint32_t field = 0;
    uint64_t physicalLength = 0;  // fills only
    uint32_t headerLength = 0;    // fills only
  };
  ParsedHeader readHeaderAt(uint64_t position, const KLException* retry);
  // A shortcut for the first attempt: the whole data envelope at a position from one
  // read of the storage, or null when the source cannot tell that way (not a data
  // envelope, a length out of bounds, a read that came short); the step-by-step read
  // then runs and reports what is wrong. A failed read or check raises as on the
  // step-by-step read, and the envelope is read again block by block. The base
  // answers null.
  virtual SourceEnvelopeRef wholeDataEnvelopeAt(uint64_t position);
  // Whether an envelope ending at `end` would run past the end of the storage. The base
  // asks endPosition() (0: unknown, never past).
  virtual bool runsPastEnd(uint64_t end);

 private:
  template <typename Read, typename Again>
  auto readWithReread(const KLException* retry, Read once, Again again) -> decltype(once());
  EnvelopeRef readEnvelopeOnce(uint64_t position, const KLException* retry);
  EnvelopeRef readFillEnvelope(uint64_t position, const ParsedHeader& header, const KLException* retry);
  uint64_t readEnvelopeLengthOnce(uint64_t position, const KLException* retry);
  void logRecovery(const KLException& retry);

  std::atomic<uint64_t> maxContentLength_{kDefaultMaxContentLength};
  std::atomic<bool> rereadSuspectData_{false};
  mutable std::mutex decoderLock_;
  std::shared_ptr<ByteStreamCoder> byteStreamDecoder_;
};
using EnvelopeSourceRef = std::shared_ptr<EnvelopeSource>;

}  // namespace kavrell
