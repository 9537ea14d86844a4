// StackStreamSource: the envelope source that reads a container file stream once,
// forward. A file below 16 MiB less 15 bytes is read whole and its envelopes point
// into that memory; a larger one passes through a 16 MiB window that slides forward as
// envelopes are asked for in ascending positions, each envelope copied once into its
// own buffer. A range the window cannot hold, or one past the end of the file, raises
// "IO" "read stream overrun" (".EOF"); a failure the stream recorded is raised first.
//
// Ownership and threads: held by std::shared_ptr (std::make_shared); one thread reads
// it. Envelopes read in whole-file mode keep the file's bytes alive.
#pragma once

#include <memory>

#include "repository/io/EnvelopeSource.h"
#include "stacks/StackFileStream.h"

namespace kavrell {

class StackStreamSource : public EnvelopeSource {
 public:
  static constexpr uint64_t kWindowSize = 16777216;                // 16 MiB
  static constexpr uint64_t kWholeFileBelow = kWindowSize - 15;    // 16,777,201 bytes
  static constexpr uint64_t kSlideSlack = 16;

  // Reads the first bytes at once (the whole file, or the first chunk of a window).
  explicit StackStreamSource(std::shared_ptr<StackFileStream> stream);

  std::string name() const override;
  uint64_t endPosition() override;
  EnvelopeDataRef dataResourceReferences() const override { return whole_; }
  bool wholeFile() const { return whole_ != nullptr; }
  // The window's file position (window mode).
  uint64_t windowOffset() const { return offset_; }

  // Makes the window hold [position, position + length).
  void readyDataAtPosition(uint64_t position, uint64_t length);
  void readSourceAt(uint64_t position, uint64_t length, void* buffer, const std::string& throwing,
                    const KLException* retry) override;
  SourceEnvelopeRef envelopeFromContentAt(uint64_t position, uint64_t length, uint64_t physicalLength,
                                          const KLException* retry) override;
  uint32_t readChecksumAt(uint64_t position, const KLException* retry) override;

 private:
  void slideWindowTo(uint64_t position);
  void fillWindow();
  KLException overrun(uint64_t position, uint64_t length) const;
  // The bytes of a range that is present (whole data or window).
  const uint8_t* bytesAt(uint64_t position, uint64_t length);

  std::shared_ptr<StackFileStream> stream_;
  std::shared_ptr<EnvelopeDataVector> whole_;
  StackFileChunk next_;
  uint64_t consumed_ = 0;
  std::unique_ptr<uint8_t[]> window_;
  uint64_t bytesInWindow_ = 0;
  uint64_t offset_ = 0;
};


}  // namespace kavrell
