// RepositoryPackage: the archive's own settings, kept in "settings.plist" and written
// through a no-copy scribble controller, so the file changes only at promotion.
#include <atomic>
#include <mutex>

#include "foundation/Archiving.h"
#include "foundation/CalendarDate.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "platform/PropertyList.h"
#include "repository/package/FillMap.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/ScribbleFileController.h"
#include "repository/package/SettingsFileFormat.h"

namespace kavrell {

namespace {

// The index is the search level and the string is what the settings file stores. Lookup compares
// the text exactly, so respelling an entry would make files that already hold the old spelling
// read as level 0.
const char* const kDopplerNames[] = {"None", "Agressive", "Moderate", "Casual"};

std::mutex& clockLock() {
  static std::mutex lock;
  return lock;
}

std::function<PlistDate()>& testClock() {
  static std::function<PlistDate()> clock;
  return clock;
}

// The clock function runs while the lock is held, so a test clock must not call setClockForTesting
// or now itself; the mutex isn't recursive and the call would block forever.
PlistDate now() {
  std::lock_guard<std::mutex> guard(clockLock());
  return testClock() ? testClock()() : std::chrono::system_clock::now();
}

// Used for the type mismatch message in the debug log. The switch has no default, so a compiler
// can warn when a Kind is added without a name.
const char* kindName(PlistValue::Kind kind) {
  switch (kind) {
    case PlistValue::Kind::None: return "none";
    case PlistValue::Kind::Boolean: return "boolean";
    case PlistValue::Kind::Integer: return "integer";
    case PlistValue::Kind::Unsigned: return "unsigned";
    case PlistValue::Kind::Real: return "real";
    case PlistValue::Kind::String: return "string";
    case PlistValue::Kind::Data: return "data";
    case PlistValue::Kind::Date: return "date";
    case PlistValue::Kind::Array: return "array";
    case PlistValue::Kind::Dictionary: return "dictionary";
    case PlistValue::Kind::Object: return "object";
  }
  return "?";
}

// Integer kinds answer to each other: a number written as unsigned reads back as integer.
bool kindMatches(PlistValue::Kind have, PlistValue::Kind want) {
  // Have Unsigned, want Integer gives true through the second test; have Real, want Integer gives
  // false, as Real matches only itself.
  auto integral = [](PlistValue::Kind k) { return k == PlistValue::Kind::Integer || k == PlistValue::Kind::Unsigned; };
  return have == want || (integral(have) && integral(want));
}

// The settings file's bytes; a file past the size limit is refused unread.
PlistData readSettingsBytes(WBFileContent& content) {
  // Content that the caller already opened is left open on return and on failure; only an open
  // made here is undone here.
  const bool opened = !content.isOpen();
  if (opened) content.openForReading();
  try {
    const uint64_t length = content.eof();
    // The length is checked before any byte is read, so an oversized file can't force a huge
    // allocation. A file of exactly the limit is still accepted.
    if (length > kSettingsFileSizeLimit) {
      throw KLException(KLException::Data, "settings file is too large")
          .setLength(length)
          .setDetail(PlistValue(int64_t(kSettingsFileSizeLimit)), "limit");
    }
    PlistData bytes = content.readWhole();
    if (opened) content.close();
    return bytes;
  } catch (...) {
    if (opened) content.closeReturningException();
    throw;
  }
}

// Builds the exception without throwing it, so the reading and the writing path report the same
// text, path and flag.
KLException settingsNotRegular(const std::string& path) {
  return KLException(KLException::IO, std::string(RepositoryPackage::kSettingsNotRegular) + ": " + path +
                                          "; replace it with the archive's own settings file")
      .setStrPath(path)
      .setFile(std::string(RepositoryPackage::kSettingsFileName))
      .setFlag(".DataBad");
}

}  // namespace

void RepositoryPackage::setClockForTesting(std::function<PlistDate()> clock) {
  std::lock_guard<std::mutex> guard(clockLock());
  testClock() = std::move(clock);
}

std::vector<std::string> RepositoryPackage::possesiveSettingKeys() {
  return {kCorrectionCodeSchemeKey, kCorrectionCodeLevelKey};
}

// The controller is made on first use and kept until restoreSettings or storeSettingsNow drops it
// after promotion; the next call then builds a fresh one. No copy of the old file is needed
// because setRawSettings writes the content whole.
std::shared_ptr<ScribbleFileController> RepositoryPackage::settingsScribbler() {
  if (!settingsScribble_) {
    settingsScribble_ = ScribbleFileController::make(kSettingsFileName, packageDirectoryPath());
    settingsScribble_->setNoCopy(true);
  }
  return settingsScribble_;
}

// Returns nullopt when no file exists, or when something other than a regular file is there and
// the package is only being read. An empty dictionary is a different answer: a file was there and
// held no settings. Content that can't be read or parsed throws.
std::optional<PlistDictionary> RepositoryPackage::rawSettings() {
  // Reading leaves the scribble alone: one may be named by a commit's journal that the
  // next writer finishes (prepareWithMode clears a leftover one once that is done).
  const auto& content = settingsScribbler()->primaryContent();
  auto info = WBFileInfo::infoForPathObject(content->pathObject());
  if (!info || !info->exists()) return std::nullopt;
  if (!info->isRegularFile()) {
    refuseSettingsFileInPlace(content->path());
    return std::nullopt;
  }
  PlistValue value;
  try {
    value = propertyListFromData(readSettingsBytes(*content));
  } catch (const KLException& e) {
    // Read errors, the size limit and parse errors all surface as one "damaged" error, with the
    // original kept as its cause.
    KLException damaged(KLException::Data, "archive settings file is damaged");
    damaged.setFile(std::string(kSettingsFileName)).setStrPath(content->path()).setCause(e).setFlag(".DataBad");
    throw damaged;
  }
  // A property list can parse well and still have, say, an array or a string at its root, which
  // can't serve as settings.
  const PlistDictionary* dictionary = value.dictionary();
  if (!dictionary) {
    throw KLException(KLException::Data, "archive settings file is damaged")
        .setFile(std::string(kSettingsFileName))
        .setStrPath(content->path())
        .setFlag(".DataBad");
  }
  return *dictionary;
}

// Returns only for a package that is neither prepared for modifying nor writable; rawSettings then
// answers nullopt and the defaults apply.
void RepositoryPackage::refuseSettingsFileInPlace(const std::string& path) const {
  // A writer would put defaults in its place: the settings it holds (the correction
  // code level among them) would be lost without a word.
  if ((preparationMode_ & PreparationMode::kModify) != 0 || isWritable()) throw settingsNotRegular(path);
  LogLine line = Logr::log(kLogCaution, "Archive settings file is not a regular file; read with default settings");
  Logr::log(kLogDetails, line, "Path", PlistValue(path));
}

// Puts the settings into the scribble only. The settings file itself changes when the scribble is
// promoted, which restoreSettings and storeSettingsNow do themselves and writeSettings leaves to a
// later step.
void RepositoryPackage::setRawSettings(const PlistDictionary& settings) {
  auto scribbler = settingsScribbler();
  if (auto info = WBFileInfo::infoForPathObject(scribbler->primaryContent()->pathObject());
      info && info->exists() && !info->isRegularFile()) {
    throw settingsNotRegular(scribbler->primaryContent()->path());
  }
  // An empty dictionary writes no bytes; it only sets the reflect flag on the controller. The next
  // non-empty call clears that flag again before writing.
  if (settings.empty()) {
    scribbler->setReflectScribble(true);
    return;
  }
  scribbler->setReflectScribble(false);
  try {
    // Encoding comes before the writable content is asked for, so settings that can't be encoded
    // never touch the scribble's bytes.
    auto bytes = dataFromPropertyList(PlistValue(settings), PropertyListFormat::XML);
    const auto& content = scribbler->writableContent();
    content->writeWholeData(bytes);
  } catch (const std::exception& e) {
    auto line = Logr::log(kLogWarning, "Archive settings were not updated");
    Logr::log(kLogDetails, line, "Path", PlistValue(completePath()));
    Logr::log(kLogDetails, line, "File", PlistValue(kSettingsFileName));
    Logr::log(kLogDetails, line, e);
  }
}

// Reads the file at most once: while settings_ has a value, later calls return at once. The
// getters and setters come through here, so nothing needs to load the settings beforehand.
void RepositoryPackage::loadSettings() {
  if (settings_) return;
  settings_ = PlistDictionary{};
  auto raw = rawSettings();
  if (raw && !raw->empty()) {
    settings_ = dictionaryDecodingSerializableObjects(*raw);
    // The conversions run on the decoded dictionary in settings_ and only when the file held
    // something, so a new archive isn't marked as changed by them.
    convertPre12Settings();
    convertPre20Settings();
  } else if (!raw) {
    Logr::debugFormat("%s %s", "loadSettings", "no settings for archive; using default settings");
  }
}

std::optional<PlistValue> RepositoryPackage::settingValue(const std::string& key) {
  loadSettings();
  auto found = settings_->find(key);
  // A stored value of kind None counts as absent, matching setSetting, which removes the key when
  // given such a value.
  if (found == settings_->end() || found->second.isNone()) return std::nullopt;
  return found->second;
}

std::optional<PlistValue> RepositoryPackage::settingForKey(const std::string& key) { return settingValue(key); }

// A value of the wrong kind is treated like a missing one, with a debug line, so callers fall back
// to their default rather than fail.
std::optional<PlistValue> RepositoryPackage::settingOfTypeForKey(PlistValue::Kind kind, const std::string& key) {
  auto value = settingValue(key);
  if (!value) return std::nullopt;
  if (!kindMatches(value->kind(), kind)) {
    Logr::debugFormat("%s object class was %s, expected %s", "settingOfClass:forKey:", kindName(value->kind()),
                      kindName(kind));
    return std::nullopt;
  }
  return value;
}

void RepositoryPackage::setSetting(const std::optional<PlistValue>& value, const std::string& key) {
  if (!value || value->isNone()) {
    removeSettingForKey(key);
    return;
  }
  loadSettings();
  auto found = settings_->find(key);
  // Storing an equal value leaves settingsDirty_ alone, so setting what is already there doesn't
  // cause the file to be rewritten.
  if (found != settings_->end() && found->second == *value) return;
  (*settings_)[key] = *value;
  settingsDirty_ = true;
}

void RepositoryPackage::removeSettingForKey(const std::string& key) {
  loadSettings();
  if (settings_->erase(key) > 0) settingsDirty_ = true;
}

PlistDictionary RepositoryPackage::allSettings() {
  loadSettings();
  return *settings_;
}

// Leaves settings_ loaded but empty and not dirty: later reads find nothing and don't go back to
// the file, and writeSettings has nothing to write.
void RepositoryPackage::clearSettings() {
  settings_ = PlistDictionary{};
  settingsDirty_ = false;
}

// Replaces the file at once, without waiting for a commit, and drops changes that were set but not
// yet written.
void RepositoryPackage::restoreSettings(const PlistDictionary& settings) {
  bool wasLoaded = settings_.has_value();
  setRawSettings(settings);
  settingsScribbler()->promoteDeferringCleanup(nullptr);
  settingsScribble_.reset();
  settingsDirty_ = false;
  if (wasLoaded) {
    // loadSettings returns early while settings_ has a value, so it must be reset for the restored
    // file to be read. If nothing was loaded before, reading waits for the first use.
    settings_.reset();
    loadSettings();
  }
}

// Hands changed settings to the scribble and leaves promotion to the caller; storeSettingsNow is
// the variant that also promotes. The encoding mirrors the decoding done in loadSettings.
void RepositoryPackage::writeSettings() {
  if (settingsDirty_ && settings_) setRawSettings(dictionaryEncodingNonSerializableObjects(*settings_));
  settingsDirty_ = false;
}

void RepositoryPackage::storeSettingsNow() {
  if (!settingsDirty_ || !settings_) return;
  // As a writer does: the new settings go to the scribble, which then replaces the file.
  settingsScribbler()->startScribbleCopy();
  setRawSettings(dictionaryEncodingNonSerializableObjects(*settings_));
  settingsScribbler()->promoteDeferringCleanup(nullptr);
  settingsScribble_.reset();
  settingsDirty_ = false;
}

void RepositoryPackage::convertPre12Settings() {
  static const char* const kKept[] = {kCaptureCompressionLevelKey, kCompactCompressionLevelKey, kDopplerSearchLevelKey,
                                      "PreviousLayerCount", kCompactFirstPositionKey};
  bool changed = false;
  // This key marks the old format. With it present only the keys in kKept survive: a dictionary of
  // "ItemOutlineSnapshots", "PreviousLayerCount" and "RepositoryLayout" shrinks to
  // "PreviousLayerCount" alone.
  if (settings_->count("ItemOutlineSnapshots") > 0) {
    LogLine line = Logr::log(kLogMinutia, "Discarding obsolete settings (pre-1.2)");
    PlistDictionary kept;
    // extract moves each kept entry out of settings_, so what remains there for the log line is
    // exactly the discarded part.
    for (const char* key : kKept)
      if (auto found = settings_->find(key); found != settings_->end()) kept.insert(settings_->extract(found));
    Logr::log(kLogDebug, line, "discarded properties", PlistValue(std::move(*settings_)));
    settings_ = std::move(kept);
    changed = true;
  }
  if (settings_->erase("RepositoryLayout") > 0) changed = true;
  // The conversion happens in memory; the dirty flag makes the next writeSettings or
  // storeSettingsNow carry it to the file.
  if (changed) settingsDirty_ = true;
}

// ---- Typed settings ----

int64_t RepositoryPackage::captureCompressionLevel() {
  // Read without a kind check, unlike the search level below; a missing setting means 0.
  auto value = settingValue(kCaptureCompressionLevelKey);
  return value ? value->intValue() : 0;
}

void RepositoryPackage::setCaptureCompressionLevel(int64_t level) {
  setSetting(PlistValue((long long)level), kCaptureCompressionLevelKey);
}

int64_t RepositoryPackage::compactCompressionLevel() {
  auto value = settingValue(kCompactCompressionLevelKey);
  return value ? value->intValue() : 0;
}

void RepositoryPackage::setCompactCompressionLevel(int64_t level) {
  setSetting(PlistValue((long long)level), kCompactCompressionLevelKey);
}

// A missing setting, one that isn't a string and an unknown name all give 0, the same as a stored
// "None". Level 2 is stored as "Moderate" and found again at index 2.
unsigned RepositoryPackage::dopplerSearchLevel() {
  auto value = settingOfTypeForKey(PlistValue::Kind::String, kDopplerSearchLevelKey);
  if (!value) return 0;
  for (unsigned level = 0; level < 4; ++level)
    if (*value->string() == kDopplerNames[level]) return level;
  return 0;
}

void RepositoryPackage::setDopplerSearchLevel(unsigned level) {
  if (level > 3)
    throw KLException(KLException::Bug, "invalid duplicate search level").setDecimalDetail(long(level), "Level");
  setSetting(PlistValue(kDopplerNames[level]), kDopplerSearchLevelKey);
}

std::optional<PlistDate> RepositoryPackage::todaysDeletedItemsDate() {
  auto duration = settingValue(kRetainDeletedItemsDurationKey);
  if (!duration || duration->intValue() == 0) return std::nullopt;
  auto scale = settingValue(kRetainDeletedItemsScaleKey);
  // Counting from the start of the day keeps the result the same for the whole day while the
  // settings stay unchanged. A missing scale is passed as 0.
  return dateOffsetBy(startOfDay(now()), long(duration->intValue()), true,
                      unsigned(scale ? scale->unsignedValue() : 0));
}

// Answers from what is already known, without searching the archive: each test that holds ends the
// method with true, and the date settings are looked at only when the earlier ones fail.
bool RepositoryPackage::mightHaveCompactableSpace() {
  if (fillMap_ && fillMap_->open() && fillMap_->totalFree() > 0) return true;
  if (packageStore_ && packageStore_->hasFlags(PackageStore::kDataFlagGarbageCollectionDue)) return true;
  // Both are needed: a compact compression level other than 0 and a recorded first position.
  if (compactCompressionLevel() != 0 && settingValue(kCompactFirstPositionKey)) return true;
  auto deletedDate = todaysDeletedItemsDate();
  if (!deletedDate) return false;
  auto eligible = settingOfTypeForKey(PlistValue::Kind::Date, kDeleteEligibleItemsAfterKey);
  // With no recorded date the answer is yes. Otherwise, for a cutoff of 10 March, a recorded 9 or
  // 10 March at the same time of day gives true and 11 March gives false.
  return !eligible || *eligible->date() <= *deletedDate;
}

}  // namespace kavrell
