// A folder container in a temporary folder for the transfer tests, with record
// envelopes made on the spot and a way to read a slice's records back in file order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/TestSupport.h"
#include "repository/io/Envelope.h"
#include "repository/package/NewDataPackage.h"
#include "stacks/StackURLContainer.h"
#include "stacks/StackStreamSink.h"
#include "stacks/Slice.h"

namespace kavrell::testing {

inline constexpr const char* kTestStackID = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
inline constexpr const char* kTestArchiveID = "11111111-2222-4333-8444-555555555555";

// A folder container whose parts fill up at a size the test chooses (0: the volume's).
class SizedFolderContainer : public StackURLContainer {
 public:
  using StackURLContainer::StackURLContainer;
  static std::shared_ptr<SizedFolderContainer> make(const std::string& path, int64_t limit) {
    const auto slash = path.rfind('/');
    auto made = std::make_shared<SizedFolderContainer>(
        Private{}, path.substr(0, slash), StackContainerIdentity{path.substr(slash + 1), kTestStackID, kTestArchiveID});
    made->limit = limit;
    return made;
  }
  int64_t stackPartSizeLimit() override {
    const int64_t chosen = limit.load();
    return chosen > 0 ? chosen : StackURLContainer::stackPartSizeLimit();
  }
  std::atomic<int64_t> limit{0};
};

// A data record of `size` bytes that do not compress (drawn from its number) in a
// verified envelope.
inline std::shared_ptr<SourceEnvelope> recordEnvelope(uint32_t number, size_t size) {
  std::vector<uint8_t> bytes(size);
  uint64_t state = number * 0x9E3779B97F4A7C15ull + 1;
  for (auto& byte : bytes) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    byte = uint8_t(state >> 56);
  }
  auto sink = std::make_shared<StackStreamSink>();
  sink->setByteStreamEncoder(nullptr);
  NewDataPackage record(sink);
  record.setNumber(number);
  record.setData(bytes.data(), bytes.size());
  auto envelope = record.theEnvelopePlease();
  auto buffer = std::make_shared<EnvelopeDataBuffer>(size_t(envelope->contentLength()));
  std::copy_n(envelope->bytes(), envelope->contentLength(), buffer->bytes());
  return std::make_shared<SourceMallocEnvelope>(nullptr, buffer, envelope->contentLength());
}

// The records of every part of a slice in its folder, as (type, number) in file order.
inline std::vector<std::pair<int, uint32_t>> recordsOfSlice(StackContainer& container, const Slice::Ref& slice,
                                                             const StackContainer::FolderRef& folder) {
  std::vector<std::pair<int, uint32_t>> records;
  container.processEnvelopeBatchesOfSlice(slice, folder, slice->parts(), nullptr,
                                          [&](int type, const std::vector<uint32_t>& numbers, const auto&) {
                                            for (uint32_t number : numbers) records.emplace_back(type, number);
                                          });
  return records;
}

}  // namespace kavrell::testing
