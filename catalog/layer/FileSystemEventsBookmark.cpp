/*
 * Turns a volume's event bookmark into its byte form and back, and decides which bookmark can
 * stand for two. The reading constructor takes the fields in the order in which assembleContents
 * writes them, and sizeEstimate counts the same fields, so a change to the format touches all
 * three. Whether ignored paths exist decides the version in both writing methods. Coverage rests
 * on one prefix test, which the combination then uses in both directions to choose between the two
 * bookmarks or build a new one.
 */
#include "catalog/layer/FileSystemEventsBookmark.h"

#include <algorithm>

#include "foundation/CalendarDate.h"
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
  // A missing string compares unequal to the marker, so it falls through to the check for a volume
  // UUID below.
  const bool version1 = first == std::string(kVersion1Marker);
  if (version1) first = reader.readString();
  // The bookmark is kept under its volume UUID: without one it cannot be placed.
  if (!first) throw KLException(KLException::Data, "event bookmark without volume UUID").setFlag(".DataBad");
  volumeUUID_ = std::move(*first);
  lastEvent_ = reader.readUInt64();
  timestamp_ = reader.readDate();
  dependentDate_ = reader.readDate();
  pathList_ = reader.readStringArray();
  // A missing array becomes an empty one. A version 1 record without ignored paths is therefore
  // written back as version 0.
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

namespace {

// A path lies within `within` when `within` is "/" or begins it.
bool pathWithin(const std::string& path, const std::string& within) {
  // A path shorter than `within` does not match. The "/" at the end of a watched path matters:
  // "opt/" leaves out "optical/", which "opt" would take in.
  return within == "/" || path.compare(0, within.size(), within) == 0;
}

}  // namespace

bool FileSystemEventsBookmark::pathsContainsPaths(const std::vector<std::string>& within,
                                                  const std::vector<std::string>& paths) {
  return std::all_of(paths.begin(), paths.end(), [&](const std::string& path) {
    return std::any_of(within.begin(), within.end(), [&](const std::string& outer) { return pathWithin(path, outer); });
  });
}

bool FileSystemEventsBookmark::containsAllPaths(const std::vector<std::string>& paths) const {
  return pathsContainsPaths(this->paths(), paths);
}

bool FileSystemEventsBookmark::containsIgnoredPath(const std::string& path) const {
  // True means watched and not ignored: with "Users/" watched and "Users/me/Caches/" ignored,
  // "Users/me/" gives true and "Users/me/Caches/deeper/" false.
  if (!containsAllPaths({path})) return false;
  return std::none_of(ignoredPaths_.begin(), ignoredPaths_.end(),
                      [&](const std::string& ignored) { return pathWithin(path, ignored); });
}

FileSystemEventsBookmark::ConstRef FileSystemEventsBookmark::bookmarkCombinedWithBookmark(const ConstRef& receiver,
                                                                                        const ConstRef& other) {
  // A missing timestamp orders before every date, so a bookmark without one counts as the older.
  const bool otherIsOlder = other->timestamp_ < receiver->timestamp_;
  const ConstRef& older = otherIsOlder ? other : receiver;
  const ConstRef& newer = otherIsOlder ? receiver : other;
  const std::vector<std::string> olderPaths = older->paths();
  const std::vector<std::string> newerPaths = newer->paths();
  const bool olderCoversNewer = older->containsAllPaths(newerPaths);
  const bool newerCoversOlder = newer->containsAllPaths(olderPaths);
  // The chosen bookmark is returned as the same shared object, with its own UUID, dates and
  // ignored paths.
  if (olderCoversNewer) return newerCoversOlder ? newer : older;
  if (newerCoversOlder) return newer;
  std::vector<std::string> paths = olderPaths;
  for (const std::string& path : newerPaths) {
    if (!older->containsAllPaths({path})) paths.push_back(path);
  }
  auto combined = std::make_shared<FileSystemEventsBookmark>(receiver->volumeUUID_, older->lastEvent_, std::move(paths));
  // The constructor has just set both dates to the current time, so both must be replaced here.
  combined->timestamp_ = older->timestamp_;
  combined->dependentDate_ = EarlierOfDates(older->dependentDate_, newer->dependentDate_);
  return combined;
}

}  // namespace kavrell
