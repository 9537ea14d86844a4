/*
 * Turns the kernel's mountinfo text into MountEntry records, finds the mount that holds a path,
 * and reports changes between two listings. Text goes from readWholeFile to parseMountInfo, which
 * hands its lines to parseLine; readMountInfo does this once, while MountWatcher keeps its
 * descriptor open and does it again when poll signals a change. The watcher's last listing,
 * known_, is filled before its thread starts and then used by that thread alone, so it needs no
 * lock. The libblkid probe and the capability words stand apart and use no mount table.
 */
#include "platform/Volumes.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

namespace kavrell {

namespace {

// Splits at raw spaces, which is sound only before unescaping: a space inside a field is still
// written \040 here. Runs of spaces give no empty fields. The views point into line, so its text
// must outlive them.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

// Takes decimal digits only, with no sign or blanks, and writes value only on success. Ten digits
// are enough for any 32-bit number (4294967295).
bool parseInt(std::string_view text, unsigned long& value) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<unsigned long>(c - '0');
  }
  value = result;
  return true;
}

// All checks come before the first write, so entry is unchanged when this returns false.
bool parseLine(std::string_view line, MountEntry& entry) {
  std::vector<std::string_view> fields = splitFields(line);
  // At least: id parent major:minor root point options "-" type source superOptions.
  // The optional fields end at the first lone "-" after the six fixed ones (a mount point
  // named "-" is one of the fixed fields and must not be taken for it).
  if (fields.size() < 9) return false;
  auto separator = std::find(fields.begin() + 6, fields.end(), std::string_view("-"));
  // The separator must be followed by at least a type and a source. The count of nine alone does
  // not ensure this: "1 0 0:1 / / rw shared:1 - ext4" has nine fields but only two from the "-"
  // on, and is rejected.
  if (separator == fields.end() || fields.end() - separator < 3) return false;
  unsigned long id, parent, major, minor;
  std::string_view device = fields[2];
  size_t colon = device.find(':');
  if (colon == std::string_view::npos || !parseInt(fields[0], id) || !parseInt(fields[1], parent) ||
      !parseInt(device.substr(0, colon), major) || !parseInt(device.substr(colon + 1), minor))
    return false;
  entry.mountId = static_cast<int>(id);
  entry.parentId = static_cast<int>(parent);
  entry.major = static_cast<unsigned>(major);
  entry.minor = static_cast<unsigned>(minor);
  entry.root = unescapeMountField(fields[3]);
  entry.mountPoint = unescapeMountField(fields[4]);
  entry.mountOptions = std::string(fields[5]);
  entry.fsType = unescapeMountField(separator[1]);
  entry.source = unescapeMountField(separator[2]);
  // The super options may be absent, as in a line that ends with "- tmpfs tmpfs"; they are then
  // left empty.
  entry.superOptions = separator + 3 < fields.end() ? std::string(separator[3]) : std::string();
  return true;
}

// An item matches when it is the option itself or the option followed by "=". In "rw,uid=1000",
// "uid" is found, while "ui" is not, because the next character is "d" and not "=".
bool listHas(std::string_view list, std::string_view option) {
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(at, end - at);
    if (item == option || (item.size() > option.size() && item.substr(0, option.size()) == option &&
                           item[option.size()] == '='))
      return true;
    at = end + 1;
  }
  return false;
}


// Probes the device's superblock (no cache file is read or written); without read
// permission on the device nothing is found.
VolumeIdentity probeDevice(const std::string& device) {
  VolumeIdentity identity;
  blkid_probe probe = ::blkid_new_probe_from_filename(device.c_str());
  if (!probe) return identity;
  ::blkid_probe_enable_superblocks(probe, 1);
  ::blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL);
  // 0 means that one clear signature was found. With none, with conflicting ones or on an error
  // the identity stays empty.
  if (::blkid_do_safeprobe(probe) == 0) {
    const char* value = nullptr;
    size_t length = 0;
    // value points into storage owned by the probe, so it is copied into the string before the
    // probe is freed.
    if (::blkid_probe_lookup_value(probe, "UUID", &value, &length) == 0 && value) identity.uuid = value;
    if (::blkid_probe_lookup_value(probe, "LABEL", &value, &length) == 0 && value) identity.label = value;
  }
  ::blkid_free_probe(probe);
  return identity;
}

}  // namespace

// Going back to the start makes the kernel produce a proc file's text afresh, so one descriptor
// can serve repeated reads. On failure errno is that of the failing call and text may hold a part
// of the file.
bool readWholeFile(int fd, std::string& text) {
  text.clear();
  if (::lseek(fd, 0, SEEK_SET) < 0) return false;
  char buffer[16384];
  for (;;) {
    // A proc file does not tell its size and may return less than was asked for, so only a read of
    // 0 bytes counts as the end.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buffer, static_cast<size_t>(n));
  }
}

// The two lists can disagree: a read-only mount of a writable file system has "ro" in one and "rw"
// in the other, and this is then true for both.
bool MountEntry::hasOption(std::string_view option) const {
  return listHas(mountOptions, option) || listHas(superOptions, option);
}

// Works in a single pass and does not look at its own output again, so \134040 becomes the four
// characters \040 and not a space.
std::string unescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // Three characters must follow the backslash, so a cut-off escape such as \04 at the end is
    // copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      std::string_view digits = field.substr(i + 1, 3);
      bool octal = digits.size() == 3 && std::all_of(digits.begin(), digits.end(),
                                                     [](char c) { return c >= '0' && c <= '7'; });
      if (octal) {
        // For \040 this is 0*64 + 4*8 + 0 = 32, a space. Three octal digits can reach 511, so
        // values above 255 are no byte and stay as text.
        int value = (digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0');
        if (value <= 0xFF) {
          out.push_back(static_cast<char>(value));
          // With the loop's own step this passes all four characters of the escape.
          i += 3;
          continue;
        }
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Keeps the order of the lines, on which mountForPath relies for mounts stacked on one point.
// Empty lines are not counted as malformed, and a last line without a newline is still read.
// *skipped is set, not added to.
std::vector<MountEntry> parseMountInfo(std::string_view text, size_t* skipped) {
  std::vector<MountEntry> entries;
  size_t bad = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    MountEntry entry;
    if (parseLine(line, entry)) {
      entries.push_back(std::move(entry));
    } else {
      ++bad;
    }
  }
  if (skipped) *skipped = bad;
  return entries;
}

// entries is replaced only on success; malformed lines are left out without notice.
bool readMountInfo(std::vector<MountEntry>& entries) {
  int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  bool ok = readWholeFile(fd, text);
  // close may change errno, so the reason for the failed read is saved and put back.
  int err = errno;
  ::close(fd);
  if (!ok) {
    errno = err;
    return false;
  }
  entries = parseMountInfo(text);
  return true;
}

// The result points into entries, so it is valid only as long as that vector is neither changed
// nor destroyed.
const MountEntry* mountForPath(const std::vector<MountEntry>& entries, std::string_view path) {
  const MountEntry* best = nullptr;
  for (const MountEntry& entry : entries) {
    std::string_view point = entry.mountPoint;
    // After the prefix the path must end or go on with "/": "/data" holds "/data/file" but not
    // "/database". "/" needs its own case, because in "/etc" the character after that prefix is
    // "e".
    bool holds = point == "/" ||
                 (path.size() >= point.size() && path.substr(0, point.size()) == point &&
                  (path.size() == point.size() || path[point.size()] == '/'));
    // ">=" lets a later entry with the same mount point win, as it is mounted over the earlier
    // one.
    if (holds && (!best || point.size() >= best->mountPoint.size())) best = &entry;
  }
  return best;
}

VolumeIdentity volumeIdentity(const std::string& device) {
  // Sources such as "tmpfs" or "user@host:/dir" are not paths, so nothing is opened for them.
  if (device.empty() || device[0] != '/') return VolumeIdentity();
  return probeDevice(device);
}

// Types are compared exactly, so "fuse.sshfs" takes the last branch. The two words number their
// bits separately: 0x40 is sparse files in one and preallocation in the other. As an example,
// posixFormat is 0x22FC7, which ext2 gets as it is, while ext4 adds the journal bits 0x18 and gets
// 0x22FDF.
VolumeCapabilityWords capabilitiesForFileSystem(std::string_view fsType) {
  // Format bits.
  constexpr uint32_t persistentObjects = 0x1, symbolicLinks = 0x2, hardLinks = 0x4, journal = 0x8,
                     activeJournal = 0x10, sparseFiles = 0x40, zeroRuns = 0x80, caseSensitive = 0x100,
                     casePreserving = 0x200, fastStatfs = 0x400, twoTBFiles = 0x800, hiddenFiles = 0x2000,
                     objects64 = 0x20000;
  // Interface bits.
  constexpr uint32_t attrList = 0x2, dirEntriesAttr = 0x8, exchangeData = 0x10, preallocation = 0x40,
                     rename = 0x80, advisoryLocking = 0x100, fileLocking = 0x200, acls = 0x400,
                     userAccess = 0x800, extendedAttributes = 0x4000, cloning = 0x10000, snapshots = 0x20000,
                     swapping = 0x40000, exclusiveRenaming = 0x80000;

  VolumeCapabilityWords words;
  uint32_t posixFormat = persistentObjects | symbolicLinks | hardLinks | caseSensitive | casePreserving |
                         fastStatfs | twoTBFiles | hiddenFiles | objects64 | sparseFiles | zeroRuns;
  uint32_t posixInterfaces = attrList | dirEntriesAttr | rename | advisoryLocking | fileLocking | userAccess |
                             exclusiveRenaming;
  if (fsType == "ext4" || fsType == "ext3" || fsType == "xfs" || fsType == "btrfs" || fsType == "f2fs" ||
      fsType == "jfs" || fsType == "reiserfs") {
    words.format = posixFormat | journal | activeJournal;
    words.interfaces = posixInterfaces | exchangeData | swapping | preallocation | acls | extendedAttributes;
    if (fsType == "btrfs") words.interfaces |= cloning | snapshots;
    if (fsType == "xfs") words.interfaces |= cloning;
    // f2fs shares the group's interfaces but loses both journal bits again, which leaves it the
    // same format word as ext2.
    if (fsType == "f2fs") words.format &= ~(journal | activeJournal);
  } else if (fsType == "ext2") {
    words.format = posixFormat;
    words.interfaces = posixInterfaces | exchangeData | swapping | acls | extendedAttributes;
  } else if (fsType == "tmpfs" || fsType == "shmem") {
    words.format = posixFormat;
    words.interfaces = posixInterfaces | exchangeData | swapping | preallocation | extendedAttributes;
  } else if (fsType == "vfat" || fsType == "msdos" || fsType == "exfat") {
    // vfat and msdos get 0x601; exfat adds 0x800 for large files and gets 0xE01.
    words.format = persistentObjects | casePreserving | fastStatfs | (fsType == "exfat" ? twoTBFiles : 0);
    words.interfaces = attrList | dirEntriesAttr | rename | advisoryLocking | fileLocking;
  } else if (fsType == "nfs" || fsType == "nfs4" || fsType == "cifs" || fsType == "smb3") {
    // Network volumes: record locks reach the server; flock may stay local to the client.
    words.format = persistentObjects | symbolicLinks | hardLinks | caseSensitive | casePreserving | twoTBFiles |
                   objects64;
    words.interfaces = attrList | dirEntriesAttr | rename | userAccess | advisoryLocking;
  } else {
    // Types not named above get a cautious set, without sparse files, zero runs or preallocation.
    words.format = persistentObjects | symbolicLinks | hardLinks | caseSensitive | casePreserving | fastStatfs |
                   twoTBFiles | objects64;
    words.interfaces = attrList | dirEntriesAttr | rename | advisoryLocking | fileLocking | userAccess;
    if (fsType == "overlay") words.interfaces |= extendedAttributes;
  }
  return words;
}

// ---- MountWatcher ----

MountWatcher::~MountWatcher() { stop(); }

// Begins with stop, so a running watcher can be started again with a new callback. Neither may be
// called from the callback, because the thread cannot join itself.
bool MountWatcher::start(Callback callback) {
  stop();
  mountInfoFd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (mountInfoFd_ < 0) return false;
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(mountInfoFd_);
    // Marks the descriptor as closed, so a later stop does not close a number that may by then
    // belong to another file.
    mountInfoFd_ = -1;
    errno = err;
    return false;
  }
  std::string text;
  // Mounts that exist already become the baseline, so they are not reported as appeared.
  if (readWholeFile(mountInfoFd_, text)) known_ = parseMountInfo(text);
  callback_ = std::move(callback);
  thread_ = std::thread([this] { run(); });
  return true;
}

// The byte in the pipe wakes the thread from its endless poll. The descriptors are closed only
// after the join, since the thread polls and reads them until it returns. A second call finds no
// thread and only -1 descriptors, and does nothing.
void MountWatcher::stop() {
  if (thread_.joinable()) {
    char stopByte = 1;
    ssize_t ignored = ::write(stopPipe_[1], &stopByte, 1);
    (void)ignored;
    thread_.join();
  }
  auto closeAndClear = [](int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };
  closeAndClear(mountInfoFd_);
  closeAndClear(stopPipe_[0]);
  closeAndClear(stopPipe_[1]);
}

void MountWatcher::run() {
  for (;;) {
    // The kernel marks mountinfo with POLLPRI (and POLLERR) whenever the mount table changes.
    struct pollfd fds[2] = {{mountInfoFd_, POLLPRI, 0}, {stopPipe_[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The stop pipe is looked at first, so a change that arrives together with the stop is not
    // reported.
    if (ready < 0 || (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) return;
    if (!(fds[0].revents & (POLLPRI | POLLERR))) continue;
    std::string text;
    // After a failed read known_ stays as it was, so the next comparison covers the missed change
    // too.
    if (!readWholeFile(mountInfoFd_, text)) continue;
    std::vector<MountEntry> now = parseMountInfo(text);
    std::vector<MountEntry> appeared, disappeared;
    difference(known_, now, appeared, disappeared);
    known_ = std::move(now);
    // The table can change without a mount coming or going, for example when options are altered;
    // the callback is then not made.
    if ((!appeared.empty() || !disappeared.empty()) && callback_) callback_(appeared, disappeared);
  }
}

// The key holds the mount point as well as the identifier, because the kernel may give a freed
// identifier to a new mount. If 30 goes from /a and returns at /b, /a is reported as gone and /b
// as new. A moved mount looks the same. Results are appended in listing order and the output
// vectors are not cleared.
void MountWatcher::difference(const std::vector<MountEntry>& before, const std::vector<MountEntry>& after,
                              std::vector<MountEntry>& appeared, std::vector<MountEntry>& disappeared) {
  auto key = [](const MountEntry& e) { return std::make_pair(e.mountId, e.mountPoint); };
  std::map<std::pair<int, std::string>, const MountEntry*> old, current;
  for (const MountEntry& e : before) old[key(e)] = &e;
  for (const MountEntry& e : after) current[key(e)] = &e;
  for (const MountEntry& e : after)
    if (!old.count(key(e))) appeared.push_back(e);
  for (const MountEntry& e : before)
    if (!current.count(key(e))) disappeared.push_back(e);
}

}  // namespace kavrell
