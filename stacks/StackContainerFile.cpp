/*
 * Moves a file item's whole contents through a stream obtained from the owning container, either
 * as a property list or as an object stream. The item holds no data itself: the reading and
 * writing helpers first ask the container for a stream and treat a missing one as an error.
 * Property lists are converted in memory, before the stream is opened for writing and after it has
 * been read to the end. Hints are stored as bits in one byte, and some answers are derived from
 * other bits or from the name.
 */
#include "stacks/StackContainerFile.h"

#include "platform/PropertyList.h"
#include "repository/io/ObjectBatch.h"
#include "stacks/StackStreamSink.h"
#include "stacks/StackStreamSource.h"
#include "stacks/StackContainer.h"
#include "stacks/StackFileStream.h"

namespace kavrell {
namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
  // The size test must come first: with a text shorter than the suffix the unsigned subtraction
  // would wrap round.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Derived answers are worked out at each call and never stored, so renaming an item can change
// them. For "slice.index" with no bits set, hint 3 finds bits 3 and 0 clear, asks for hint 2 and
// gets true from the name.
bool StackContainerFile::hint(unsigned number) const {
  switch (number) {
    case kIndexFile: {
      const std::string name = this->name();
      return bit(kIndexFile) || endsWith(name, "index") || endsWith(name, "plist");
    }
    case kKeepAfterReading:
      return bit(kKeepAfterReading) || bit(kMetadataPart) || hint(kIndexFile);
    case kKeepAfterUpload:
      return bit(kKeepAfterUpload) || hint(kIndexFile);
    default:
      return bit(number);
  }
}

void StackContainerFile::addHint(unsigned number) {
  // The hints fill one byte, so numbers from 8 up are ignored. The atomic OR keeps bits that
  // another thread adds at the same moment.
  if (number < 8) hints_.fetch_or(uint8_t(1u << number));
}

std::shared_ptr<StackFileStream> StackContainerFile::startReading() {
  // The item refers to its container only weakly; this shared pointer keeps the container alive
  // during the call, and is null for a detached item.
  auto owner = container();
  return owner ? owner->startReadingFile(std::static_pointer_cast<StackContainerFile>(shared_from_this())) : nullptr;
}

std::shared_ptr<StackFileStream> StackContainerFile::startWriting() {
  auto owner = container();
  return owner ? owner->startWritingFile(std::static_pointer_cast<StackContainerFile>(shared_from_this())) : nullptr;
}

PlistValue StackContainerFile::readProperties() {
  auto stream = startReading();
  if (!stream) throw KLException(KLException::IO, "unable to decode container info").setStrPath(containerPath());
  PlistData data = stream->readRemaining();
  // Raised before parsing and outside the try, so a stream failure reaches the caller as itself
  // and not as a decoding error.
  stream->raiseException();
  try {
    return propertyListFromData(data);
  } catch (const KLException& e) {
    throw KLException(KLException::IO, "unable to decode container info").setCause(e).setStrPath(containerPath());
  }
}

void StackContainerFile::writeProperties(const PlistValue& properties) {
  PlistData data;
  // Encoding comes before the stream is opened, so a value that cannot be encoded fails without
  // the file being touched.
  try {
    data = dataFromPropertyList(properties, PropertyListFormat::XML);
  } catch (const KLException& e) {
    throw KLException(KLException::Bug, "info encoding failed").setCause(e).setStrPath(containerPath());
  }
  auto stream = startWriting();
  if (!stream) throw KLException(KLException::Bug, "container gives no stream").setStrPath(containerPath());
  stream->write(std::make_shared<const PlistData>(std::move(data)));
  stream->write(nullptr);
  stream->raiseException();
}

std::vector<std::shared_ptr<ReadableContent>> StackContainerFile::readSomeObjects() {
  auto stream = startReading();
  if (!stream) throw KLException(KLException::Bug, "container gives no stream").setStrPath(containerPath());
  auto source = std::make_shared<StackStreamSource>(stream);
  return readSomeObjectsAtPosition(*source, 0);
}

// The qualified call below is needed because the plain name would find this member instead of the
// free function.
void StackContainerFile::writeSomeObjects(const std::vector<std::shared_ptr<WritableContent>>& objects) {
  auto stream = startWriting();
  if (!stream) throw KLException(KLException::Bug, "container gives no stream").setStrPath(containerPath());
  auto sink = std::make_shared<StackStreamSink>();
  sink->setStream(stream);
  ::kavrell::writeSomeObjects(*sink, objects, 0);
  sink->close();
  sink->sync();
}

}  // namespace kavrell
