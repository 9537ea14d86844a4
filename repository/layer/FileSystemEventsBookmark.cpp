/*
 * Turns the event bookmark of one volume into a byte-stream record and back. Both record versions
 * hold the volume UUID, the event number, two dates and the path list, in that order; version 1
 * adds a marker string in front and the ignored paths at the end. The reading constructor, the
 * size estimate and the writer each spell out these fields, so a change to the record has to be
 * made in all three.
 */
#include "repository/layer/FileSystemEventsBookmark.h"

#include "foundation/KLException.h"
#include "repository/io/ByteStreamFormat.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"

namespace kavrell {

FileSystemEventsBookmark::FileSystemEventsBookmark(std::string volumeUUID, uint64_t lastEvent,
                                                   std::vector<std::string> paths, PlistDate timestamp)
    : volumeUUID_(std::move(volumeUUID)),
      lastEvent_(lastEvent),
      timestamp_(timestamp),
      dependentDate_(timestamp),
      pathList_(std::move(paths)) {}

FileSystemEventsBookmark::FileSystemEventsBookmark(ByteStreamReader& reader) {
  std::optional<std::string> first = reader.readString();
  // The first string decides the version: after the marker the UUID is the next string, while
  // anything else, even an absent string, is taken as the UUID itself.
  const bool version1 = first == std::string(kVersion1Marker);
  if (version1) first = reader.readString();
  // The bookmark is kept under its volume UUID: without one it cannot be placed.
  if (!first) throw KLException(KLException::Data, "event bookmark without volume UUID").setFlag(".DataBad");
  volumeUUID_ = std::move(*first);
  lastEvent_ = reader.readUInt64();
  timestamp_ = reader.readDate();
  dependentDate_ = reader.readDate();
  pathList_ = reader.readStringArray();
  // An absent list becomes an empty one here, whereas pathList_ keeps the difference.
  if (version1) ignoredPaths_ = reader.readStringArray().value_or(std::vector<std::string>());
}

uint64_t FileSystemEventsBookmark::sizeEstimate() const {
  uint64_t size = StringValueSizeEstimate(volumeUUID_) + StringArrayValueSizeEstimate(pathList_) + 8 +
                  2 * kUTCDateTimeBytes;
  if (byteStreamVersion() == 1) {
    size += StringValueSizeEstimate(std::string(kVersion1Marker)) + StringArrayValueSizeEstimate(ignoredPaths_);
  }
  return size;
}

void FileSystemEventsBookmark::assembleContents(ByteStreamWriter& writer) {
  const bool version1 = byteStreamVersion() == 1;
  if (version1) writer.writeString(std::string(kVersion1Marker));
  writer.writeString(volumeUUID_);
  writer.writeUInt64(lastEvent_);
  writer.writeDate(timestamp_);
  writer.writeDate(dependentDate_);
  writer.writeStringArray(pathList_);
  if (version1) writer.writeStringArray(ignoredPaths_);
}

}  // namespace kavrell
