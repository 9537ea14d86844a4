// The session record (record type 6): the one definition shared by its reader
// (SessionPackage) and its writer (NewSessionPackage).
//
// Body, after the record header, integers big-endian, strings and dates in the
// byte-stream coding:
//   1. the session identifier (its own byte form)
//   2. the session statistics (their own byte form, type byte first)
//   3. u16 client count n
//   4. n x (client identifier: string name, u32 number; then u32 icon package number,
//      0 for none)
//   5. with flag 0x0200: u16 bookmark count, then the file-system event bookmarks
//   6. with flag 0x0080: u16 special-date count, then per date a string key and a date
// Nothing follows: bytes left after the last field are damage.
//
// The values a record holds, as both sides pass them around: clients in stored order,
// their icons, the bookmarks by volume UUID and the special dates by key.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/PlistValue.h"
#include "catalog/layer/ClientIdentifier.h"
#include "repository/package/RecordFormat.h"

namespace kavrell {

class FileSystemEventsBookmark;

namespace SessionRecord {
// Each count of the body is a u16.
constexpr uint32_t kMostEntries = 0xFFFF;
// Keys of the special dates the maintenance commands record.
constexpr const char* kRepairDateKey = "fix";
constexpr const char* kReorganizeDateKey = "reorg";
constexpr const char* kDeleteDateKey = "del";
}  // namespace SessionRecord

// The icon package number of a client (never 0: a client without an icon has no entry).
struct ClientIcon {
  ClientIdentifierRef client;
  uint32_t iconPackage = 0;
};
// One entry per client with an icon, in the order of the clients.
using ClientIcons = std::vector<ClientIcon>;
// The icon of the first entry of the client's serial number, or 0. (A stored table is
// looked up by the number itself: the wildcard number matches only itself here.)
uint32_t iconOfClient(const ClientIcons& icons, const ClientIdentifier& client);

// Bookmarks by the volume UUID they carry; one per volume.
using EventBookmarks = std::map<std::string, std::shared_ptr<const FileSystemEventsBookmark>>;
// Special dates by key.
using SpecialDates = std::map<std::string, PlistDate>;

}  // namespace kavrell
