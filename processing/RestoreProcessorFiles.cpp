// Temporary stand-ins: the file writer replaces this file.
#include "processing/RestoreProcessor.h"

namespace kavrell {

void RestoreProcessor::recallFile(const std::shared_ptr<LayerFileInfo>&) {
  throw KLException(KLException::Bug, "file restore not available");
}

void RestoreProcessor::writeFile(const WBFileInfo::Ref&, const FilePackage&, bool&) {
  throw KLException(KLException::Bug, "file restore not available");
}

void RestoreProcessor::writeLink(const WBFileInfo::Ref&, const FilePackage&) {
  throw KLException(KLException::Bug, "file restore not available");
}

std::vector<uint8_t>& RestoreProcessor::sharedDataBuffer() {
  thread_local std::vector<uint8_t> buffer(32768);
  return buffer;
}

}  // namespace kavrell
