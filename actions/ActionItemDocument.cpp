// The action document: keyed coding of the item, reading and writing the file, naming
// new documents and announcing changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string_view>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include "actions/ActionItem.h"
#include "actions/ActionTypedDecoding.h"
#include "actions/ActionsRegistration.h"
#include "foundation/KLException.h"
#include "foundation/SwitchboardNotifications.h"
#include "foundation/WBPath.h"
#include "platform/FileCalls.h"
#include "platform/FolderSync.h"
#include "platform/NotificationCenter.h"
#include "platform/RegularFileOpening.h"
#include "platform/WriterTemporaries.h"
#include "repository/package/RepositoryAliasReference.h"

namespace kavrell {

namespace {

// A document is a few kilobytes; anything far larger is not one.
constexpr off_t kMaxDocumentSize = 8 << 20;
// Counted in UTF-16 units, because stemName compares it with the length of a UnicodeString; a
// character outside the basic plane uses two of the twenty.
constexpr size_t kMaxStemLength = 20;

// ---- Typed parts ----

bool derivesFrom(const PlistObjectRef& object, const std::string& base) {
  // A null reference must be answered here, before className() is called through it.
  if (!object) return false;
  for (const auto& name : archivedClassHierarchy(object->className()))
    if (name == base) return true;
  return false;
}

bool isObjectOf(const PlistValue& value, const std::string& base) {
  const PlistObjectRef* object = value.object();
  return object && derivesFrom(*object, base);
}

// An empty list passes, and one item of another class refuses the whole list.
bool isConditionList(const PlistValue& value) {
  if (!value.isArray()) return false;
  for (const auto& item : *value.array())
    if (!isObjectOf(item, "ActionCondition")) return false;
  return true;
}

// Whether the value under a known key has the key's type; unknown keys take any value
// the allowed classes let through.
bool hasExpectedType(const std::string& key, const PlistValue& value) {
  using K = PlistValue::Kind;
  if (key == ActionItem::kUUIDKey || key == ActionItem::kTitleKey) return value.isString();
  if (key == ActionItem::kRepositoryKey) return isObjectOf(value, "RepositoryReference");
  if (key == ActionItem::kVerbKey) return isObjectOf(value, ActionVerb::kClassName);
  if (key == ActionItem::kScheduleKey) return isObjectOf(value, "ActionSchedule");
  if (key == ActionItem::kConditionsKey) return isConditionList(value);
  // The archived value is only probed here: a bookmark path found inside it proves the type, and
  // the value itself is stored unchanged.
  if (key == ActionItem::kPrologueKey || key == ActionItem::kEpilogueKey)
    return RepositoryAliasReference::bookmarkPathOfArchived(value) != nullptr;
  if (key == ActionItem::kScriptUIKey) return value.isNumber();
  if (key == ActionItem::kLegacyPrologKey || key == ActionItem::kLegacyEpilogKey) return value.kind() == K::Data;
  return true;
}

// Decodes "parts" in two stages: the allowed class set limits what may be built at all, then
// hasExpectedType ties each known key to its own type. The code after a refusal relies on
// refuseField not returning, since parts.dictionary() is dereferenced straight after the check of
// its kind.
PlistDictionary typedParts(KeyedUnarchiver& coder) {
  if (!coder.containsValue("parts")) actioncoding::refuseField(coder, "parts", "dictionary");
  PlistValue parts = coder.decodeObject("parts", ActionItem::partsAllowedClasses());
  if (!parts.isDictionary()) actioncoding::refuseField(coder, "parts", "dictionary");
  PlistDictionary typed;
  for (auto& [key, value] : *parts.dictionary()) {
    // Skipped before the type check, so a null title reads as no title instead of being refused. A
    // null identifier is dropped here too and then fails the presence test after the loop.
    if (value.isNone()) continue;  // a stored null stands for no value
    if (!hasExpectedType(key, value)) actioncoding::refuseField(coder, "parts." + key, "value of its kind");
    typed.emplace(key, std::move(value));
  }
  // The identifier is the one part a document must have. Its type was checked in the loop, so only
  // its presence is left to test.
  if (!typed.count(ActionItem::kUUIDKey)) actioncoding::refuseField(coder, "parts.GUID", "string");
  return typed;
}

// The class a decoded standard value stands for.
std::string standardClassName(const PlistValue& value) {
  using K = PlistValue::Kind;
  if (value.isString()) return KeyedArchiver::kStringClass;
  if (value.isNumber()) return KeyedArchiver::kNumberClass;
  if (value.kind() == K::Data) return KeyedArchiver::kDataClass;
  if (value.kind() == K::Date) return KeyedArchiver::kDateClass;
  if (value.isArray()) return KeyedArchiver::kArrayClass;
  if (value.isDictionary()) return KeyedArchiver::kDictionaryClass;
  // Reached for an empty value and also for an object reference that holds null; the result only
  // serves the error text in actionItemFromFile.
  return "nil";
}

// ---- Files ----

[[noreturn]] void raiseIO(const std::string& reason, int err, const char* api, const std::string& path) {
  // The error number comes in as an argument, so it is read before unwinding runs a close or
  // unlink that could overwrite errno.
  throw KLException(KLException::IO, reason).setPOSIXErr(err, api).setStrPath(path);
}

// Reads until read() returns 0 instead of trusting a size taken beforehand, so a file that grows
// meanwhile still meets the limit.
PlistData readDocument(const std::string& path) {
  FileCalls& calls = FileCalls::current();
  const RegularFileOpening opening = RegularFileOpening::open(path, O_NOFOLLOW);
  // Tested before opened(), so that a folder or device gets its own reason and not the general
  // one.
  if (opening.notRegular) raiseIO("action document is not a regular file", opening.error, opening.call, path);
  if (!opening.opened()) raiseIO("cannot read action document", opening.error, opening.call, path);
  const int fd = opening.fd;
  // Closes the descriptor on every way out of the loop, by return or by exception.
  struct Closer {
    FileCalls& calls;
    int fd;
    ~Closer() { calls.close(fd); }
  } closer{calls, fd};
  PlistData data;
  uint8_t buffer[65536];
  for (;;) {
    ssize_t got = calls.read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) raiseIO("cannot read action document", errno, "read", path);
    if (got == 0) return data;
    data.insert(data.end(), buffer, buffer + got);
    // Checked after each chunk, so the buffer never holds more than 65536 bytes above the limit. A
    // document of exactly 8388608 bytes is accepted, and one more byte is refused.
    if (off_t(data.size()) > kMaxDocumentSize)
      throw KLException(KLException::Data, "action document too large").setStrPath(path).setFlag(".DataBad");
  }
}

// The name the new document is written under before it replaces the old one: hidden,
// in the same folder, and without the document extension so no reader takes it.
std::string temporaryPathFor(const std::string& path) {
  const size_t slash = path.rfind('/');
  // The slash stays with the folder, and a bare file name gives an empty folder, so the result is
  // relative just as the path was.
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::random_device random;
  char suffix[48];
  // With process 512 and random value 31, "x.klaction" becomes ".x.klaction.512.0000001f.tmp". The
  // zero padding matters, because temporaryWriterOf demands exactly eight hex digits.
  snprintf(suffix, sizeof suffix, ".%d.%08x.tmp", int(getpid()), unsigned(random()));
  return folder + "." + name + suffix;
}

// The writer of a name temporaryPathFor made, for the sweep of writers that were killed.
std::optional<pid_t> temporaryWriterOf(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr size_t kRandomLength = 8;
  // Takes the name apart from the right, because the document name inside may itself contain dots.
  // ".x.klaction.512.0000001f.tmp" loses ".tmp", then "0000001f", and the digits after the last
  // remaining dot, "512", are the writer.
  if (name.size() < 2 || name.front() != '.' || !name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  const size_t randomDot = name.rfind('.');
  // Only lower-case digits match, as %08x writes them; a file that merely ends in .tmp is left
  // alone by the sweep.
  if (randomDot == std::string_view::npos || name.size() - randomDot - 1 != kRandomLength ||
      name.find_first_not_of("0123456789abcdef", randomDot + 1) != std::string_view::npos)
    return std::nullopt;
  name = name.substr(0, randomDot);
  const size_t pidDot = name.rfind('.');
  // Index 2 is the lowest that leaves a document name of at least one character after the leading
  // dot: ".x.512" passes, "..512" does not.
  if (pidDot == std::string_view::npos || pidDot < 2) return std::nullopt;
  return WriterTemporaries::processID(name.substr(pidDot + 1));
}

// write() may take only part of the data, so each round goes on from the bytes already accepted.
void writeAll(FileCalls& calls, int fd, const PlistData& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t wrote = calls.write(fd, data.data() + done, data.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so EIO stands in for it; treating it as progress could
    // loop forever.
    if (wrote <= 0) raiseIO("cannot write action document", wrote < 0 ? errno : EIO, "write", path);
    done += size_t(wrote);
  }
}

void writeSynced(FileCalls& calls, const std::string& temporary, const PlistData& data) {
  // O_EXCL makes an existing name an error, so two writers can never share one temporary file.
  // Mode 0600 leaves it to the owner alone.
  int fd = calls.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) raiseIO("cannot write action document", errno, "open", temporary);
  try {
    writeAll(calls, fd, data, temporary);
    // The data must reach the disk before writeToFile renames the file; otherwise a crash could
    // leave the document's name on incomplete contents.
    if (calls.fsync(fd) != 0) raiseIO("cannot write action document", errno, "fsync", temporary);
  } catch (...) {
    calls.close(fd);
    throw;
  }
  // Kept outside the try block, so a failed close does not lead to a second close of the same
  // descriptor.
  if (calls.close(fd) != 0) raiseIO("cannot write action document", errno, "close", temporary);
}

// ---- Names ----

// The archive's name for a document name: its first 20 characters, lower-cased, with
// anything but letters and digits trimmed from both ends.
std::string stemName(const std::string& name) {
  // The cut comes before the trimming, so a stem can end up shorter than 20: a space or dot left
  // at the cut is trimmed as well.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
  if (text.length() > int32_t(kMaxStemLength)) {
    int32_t cut = int32_t(kMaxStemLength);
    if (U16_IS_LEAD(text.charAt(cut - 1))) --cut;  // never half a character
    text.truncate(cut);
  }
  text.toLower();
  int32_t start = 0;
  // Taken after toLower(), which can change the number of UTF-16 units.
  int32_t end = text.length();
  while (start < end && !u_isalnum(text.char32At(start))) start = text.moveIndex32(start, 1);
  while (end > start && !u_isalnum(text.char32At(text.moveIndex32(end, -1)))) end = text.moveIndex32(end, -1);
  // A name without any letter or digit ends with start equal to end and gives an empty string.
  std::string out;
  text.tempSubStringBetween(start, end).toUTF8String(out);
  return out;
}

}  // namespace

// ---- Keyed coding ----

KeyedUnarchiver::ClassSet ActionItem::partsAllowedClasses() {
  // Admits classes for the whole dictionary at once, without regard to the key they appear under;
  // typedParts does that finer check afterwards. The concrete verbs, schedules, conditions and
  // references are found through their base names, so a new one needs no change here.
  KeyedUnarchiver::ClassSet allowed{KeyedArchiver::kDictionaryClass, KeyedArchiver::kArrayClass,
                                    KeyedArchiver::kStringClass,     KeyedArchiver::kNumberClass,
                                    KeyedArchiver::kNullClass,       KeyedArchiver::kURLClass,
                                    KeyedArchiver::kDataClass,       RepositoryAliasReference::kBookmarkPathClassName};
  for (const char* base : {"RepositoryReference", ActionVerb::kClassName, "ActionSchedule", "ActionCondition"})
    allowed.merge(archivedClassesDerivedFrom(base));
  return allowed;
}

void ActionItem::encodeWithCoder(KeyedArchiver& coder) const {
  // Works on a copy, because the live item must keep its document part while the file never
  // receives it.
  PlistDictionary parts = parts_;
  parts.erase(kDocumentKey);
  coder.encodeMutableDictionary(parts, "parts");
}

PlistObjectRef ActionItem::decode(KeyedUnarchiver& coder) { return std::make_shared<ActionItem>(typedParts(coder)); }

std::string ActionItem::description() const {
  return std::string(kClassName) + "(" + uuid().value_or("no identifier") + ")";
}

bool ActionItem::isEqual(const PlistObject& other) const {
  auto item = dynamic_cast<const ActionItem*>(&other);
  // Compares the whole dictionary, including the document part that encodeWithCoder leaves out.
  return item && item->parts_ == parts_;
}

// ---- Documents ----

ActionItem::Ref ActionItem::actionItemFromFile(const std::string& path) {
  // Has to come before decoding, which looks up the action classes by their archived names.
  registerActionClasses();
  PlistData data = readDocument(path);
  // The plain value classes are admitted as roots so that a file holding, say, a bare string
  // decodes and gets the precise "expected" message below, not a general decoding error.
  KeyedUnarchiver::ClassSet roots{kClassName,
                                  KeyedArchiver::kStringClass,
                                  KeyedArchiver::kNumberClass,
                                  KeyedArchiver::kDataClass,
                                  KeyedArchiver::kArrayClass,
                                  KeyedArchiver::kDictionaryClass};
  PlistValue root;
  try {
    root = KeyedUnarchiver::unarchivedValue(data, roots);
  } catch (const PlistError& e) {
    // Callers see one exception type: the decoder's name, reason and details are carried over,
    // then the path and the bad data flag are added.
    KLException failure(e.name(), e.reason());
    for (const auto& [key, value] : e.details()) failure.setDetail(value, key);
    throw failure.setStrPath(path).setFlag(".DataBad");
  }
  const PlistObjectRef* object = root.object();
  auto item = object ? std::dynamic_pointer_cast<const ActionItem>(*object) : nullptr;
  if (!item) {
    char text[160];
    // Two cases lack a class name: the root is a plain value, or it is an object reference that is
    // null. Both fall to standardClassName.
    const std::string found = object && *object ? (*object)->className() : standardClassName(root);
    snprintf(text, sizeof text, "object %s isa %s@%p; expected %s", "__obj", found.c_str(),
             static_cast<const void*>(object ? object->get() : nullptr), kClassName);
    throw KLException(KLException::Data, text).setStrPath(path).setFlag(".DataBad");
  }
  // Casting const away is legal because decode made the object as a non-const ActionItem.
  return std::const_pointer_cast<ActionItem>(item);
}

// Encodes first, so a failure there leaves the folder untouched. The new contents then go to a
// temporary file that replaces the document by rename, so a reader finds either the whole old
// document or the whole new one.
void ActionItem::writeToFile(const std::string& path) const {
  registerActionClasses();  // the class chains written with each object
  // Archiving takes a shared reference, which a const method has no direct way to give for itself,
  // so the parts are wrapped in a new item.
  PlistData data = KeyedArchiver::archivedData(PlistObjectRef(std::make_shared<ActionItem>(parts_)));
  FileCalls& calls = FileCalls::current();
  const size_t slash = path.rfind('/');
  // "/a/x" gives "/a", a bare name gives ".", and "/x", with its slash at 0, is kept at length 1
  // so that it gives "/" and not an empty path.
  WriterTemporaries::removeGoneWriters(slash == std::string::npos ? "." : path.substr(0, std::max<size_t>(slash, 1)),
                                       temporaryWriterOf);
  const std::string temporary = temporaryPathFor(path);
  try {
    writeSynced(calls, temporary, data);
    calls.point("action document written");
    if (calls.rename(temporary.c_str(), path.c_str()) != 0)
      raiseIO("cannot write action document", errno, "rename", path);
  } catch (...) {
    // Covers a failed write as well as a failed rename; the document at the path has not been
    // replaced in either case.
    calls.unlink(temporary.c_str());
    throw;
  }
  // The rename itself is a change to the folder, so the folder is synced too. The temporary name
  // no longer exists by now, so this stands outside the try block.
  syncFolderOf(path, "cannot write action document");
}

void ActionItem::fireActionDidChangeNotification(const std::optional<std::string>& path) {
  PlistDictionary userInfo;
  if (path) userInfo[kActionPathKey] = *path;
  // Both channels get the same name and the same userInfo, which is empty when no path is given.
  NotificationCenter::defaultCenter().post(kActionDidChange, {}, userInfo);
  SwitchboardNotifications::shared()->postNotification(kActionDidChange, kSwitchboardSource, userInfo);
}

std::string ActionItem::documentBaseName() const {
  std::string name;
  if (auto reference = repositoryReference()) {
    if (auto path = reference->path()) name = repositoryNameWithoutExtension(WBPath::pathWithPath(*path)->name());
  }
  // Covers an item without an archive reference, a reference without a path and an empty name
  // alike. stemName lower-cases it, giving "none-capture_" for a capture verb.
  if (name.empty()) name = "None";
  auto action = verb();
  return stemName(name) + "-" + (action ? action->commandName().value_or("") : "") + "_";
}

std::string ActionItem::generateNewFilenameAtPath(const std::string& folder) const {
  // Far more candidates than a folder of actions can take; an unreadable folder ends it.
  constexpr int kMaxCandidates = 64;
  const std::string stem = documentBaseName();
  auto folderPath = WBPath::pathWithPath(folder);
  std::mt19937_64 random{std::random_device{}()};
  // The first candidate is always 0, so a folder without that name gets a predictable
  // "none-capture_0.klaction".
  uint64_t number = 0;
  uint64_t bound = 4;
  for (int candidate = 0; candidate < kMaxCandidates; ++candidate) {
    char hex[24];
    snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(number));
    auto path = folderPath->pathOfChild(stem + hex + "." + kDocumentExtension);
    struct stat info;
    // lstat looks at the link itself, so a dangling symbolic link still counts as taken. Only
    // ENOENT proves a name free; an error such as a denied search does not. Nothing is created
    // here, the caller gets just a path.
    if (::lstat(path->path().c_str(), &info) != 0 && errno == ENOENT) return path->path();
    number = random() % bound;
    bound *= 2;
  }
  throw KLException(KLException::IO, "cannot name new action document").setStrPath(folder);
}

}  // namespace kavrell
