// Fuzz target: an S3 stack configuration file. With the first byte even, the rest is
// the whole file; with it odd, the rest is the "credentials.v1" blob of an otherwise
// sound S3-compatible file (the blob is the part a damaged or hostile file most likely
// gets wrong). A file either reads (and then writes and reads back equal) or is
// refused; nothing is raised and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/Archiving.h"
#include "platform/KeyedArchiver.h"
#include "platform/testing/FuzzSupport.h"
#include "platform/testing/NoKeychain.h"
#include "stacks/s3/S3StackConfiguration.h"

namespace kavrell {
namespace {

constexpr const char* kStack = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";

class BlobCarrier : public PlistObject {
 public:
  explicit BlobCarrier(PlistData blob) : blob_(std::move(blob)) {}
  std::string className() const override { return StackS3ishConfiguration::kArchivedClassName; }
  std::string description() const override { return "fuzz"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeObject(std::string(kStack), StackConfiguration::kUUIDKey);
    coder.encodeObject(blob_, StackAWSConfiguration::kCredentialsKey);
    coder.encodeObject(std::string("https://s3.example.com/"), StackS3ishConfiguration::kEndpointKey);
  }

 private:
  PlistData blob_;
};

}  // namespace
}  // namespace kavrell

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  if (size == 0) return 0;
  static const bool ready = [] {
    StackAWSConfiguration::registerKinds();
    Keychain::setDefaultKeychain(std::make_shared<testing::NoKeychain>());
    return true;
  }();
  (void)ready;
  const std::string path =
      testing::FuzzScratchFolder::shared().at(StackConfiguration::filenameForIdentifier(kStack));
  if (data[0] % 2 == 0) {
    testing::FuzzScratchFolder::writeFile(path, data + 1, size - 1);
  } else {
    PlistObjectRef carrier = std::make_shared<BlobCarrier>(PlistData(data + 1, data + size));
    PlistData file = dataForRootObject(PlistValue(carrier), true);
    testing::FuzzScratchFolder::writeFile(path, file.data(), file.size());
  }
  StackConfiguration::Ref read = StackConfiguration::readFromURL(path, 0);
  if (!read) return 0;
  // Writing trims the credentials, so the first rewrite may differ; the second may not.
  read->writeToPath(WBPath::pathWithPath(path), false);
  StackConfiguration::Ref again = StackConfiguration::readFromURL(path, 0);
  if (!again) __builtin_trap();
  again->writeToPath(WBPath::pathWithPath(path), false);
  StackConfiguration::Ref third = StackConfiguration::readFromURL(path, 0);
  if (!third || !third->isEqual(*again)) __builtin_trap();
  return 0;
}
