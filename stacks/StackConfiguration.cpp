/*
 * Keeps the settings of a backup stack and moves them between memory and keyed-archive files named
 * after the stack's UUID. Reading decodes a file, then accepts it only if the UUID inside matches
 * the file name, and can follow upstream identifiers to other files in the same folder. Saving
 * writes the file in the repository first and a copy in the preferences folder second. Container
 * makers, extra configuration classes and repository reference support sit in one process-wide
 * registry behind a mutex; they must be registered before the reads or makeContainer calls that
 * depend on them.
 */
#include "stacks/StackConfiguration.h"

#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "foundation/Archiving.h"
#include "foundation/KLException.h"
#include "foundation/KLPath.h"
#include "foundation/Logr.h"
#include "foundation/WBDirectory.h"
#include "foundation/WBFileContent.h"
#include "platform/KeyedArchiver.h"
#include "platform/NotificationCenter.h"
#include "stacks/StackFiles.h"
#include "stacks/StackUbiquitousConfiguration.h"

namespace kavrell {
namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length test comes first because the subtraction would wrap around for a text shorter than
// the suffix.
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Returns the exception for the caller to throw. The kind is Bug because these identifiers are
// passed in by the program; bad values found in a file are raised as Data or make the file
// unacceptable.
KLException notAnIdentifier(const std::string& identifier) {
  KLException e(KLException::Bug, "stack identifier is not a UUID");
  e.setDetail(identifier, "Identifier");
  return e;
}

// The lock guards the other three fields. Users copy what they need while holding it and work with
// the copy after letting go.
struct Registries {
  std::mutex lock;
  std::map<int, StackConfiguration::ContainerMaker> containerMakers;
  // The class names a configuration file may have at its root. The built-in kinds are there from
  // the start; others join through registerConfigurationClass.
  std::set<std::string> configurationClasses{StackConfiguration::kArchivedClassName,
                                             StackURLConfiguration::kArchivedClassName,
                                             StackUbiquitousConfiguration::kArchivedClassName};
  RepositoryReferenceSupport referenceSupport;
};

Registries& registries() {
  // Never destroyed: threads may still use it while the process exits.
  static Registries& shared = *new Registries{};
  return shared;
}

// Returns a copy, so its callback runs without the lock held.
RepositoryReferenceSupport referenceSupport() {
  std::lock_guard<std::mutex> guard(registries().lock);
  return registries().referenceSupport;
}

// A stored number that must fit a field; a damaged or hostile file is refused whole.
template <class T>
T fittingNumber(int64_t value, const char* key) {
  // The sign is tested first, since -1 cast to unsigned would be a huge number. For a uint32_t
  // field 4294967295 passes and 4294967296 raises Data.
  if (value < 0 || uint64_t(value) > uint64_t(std::numeric_limits<T>::max())) {
    KLException e(KLException::Data, "stack configuration value out of range");
    e.setDetail(key, "Key");
    throw e;
  }
  return T(value);
}

}  // namespace

// ---- File names ----

std::string StackConfiguration::canonicalIdentifier(const std::string& identifier) {
  // Changes ASCII letters only, whatever the locale, and does not check the form. Two spellings of
  // one UUID, such as "AB..." and "ab...", end up the same, which file names and comparisons rely
  // on.
  std::string lower = identifier;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return lower;
}

std::string StackConfiguration::filenameForIdentifier(const std::string& identifier) {
  return canonicalIdentifier(identifier) + kFileExtension;
}

std::string StackConfiguration::stateFilenameForIdentifier(const std::string& identifier) {
  return canonicalIdentifier(identifier) + kStateFileSuffix;
}

bool StackConfiguration::isValidIdentifier(const std::string& identifier) {
  // Dashes at these places give the groups 8-4-4-4-12, 36 characters in all. The other 32 must be
  // hex digits of either case; the UUID's version and variant are not looked at.
  static constexpr size_t kDashes[] = {8, 13, 18, 23};
  if (identifier.size() != 36) return false;
  for (size_t i = 0; i < identifier.size(); ++i) {
    bool dash = i == kDashes[0] || i == kDashes[1] || i == kDashes[2] || i == kDashes[3];
    if (dash ? identifier[i] != '-' : !isHexDigit(identifier[i])) return false;
  }
  return true;
}

std::optional<std::string> StackConfiguration::identifierFromFilename(const std::string& filename) {
  // The whole name must be the identifier and the extension: an identifier taken from
  // a file name makes other paths, so nothing else may reach it.
  if (!endsWith(filename, kFileExtension)) return std::nullopt;
  // The identifier keeps the case used in the file name, so callers compare it through
  // canonicalIdentifier.
  std::string identifier = filename.substr(0, filename.size() - std::string(kFileExtension).size());
  if (!isValidIdentifier(identifier)) return std::nullopt;
  return identifier;
}

// ---- Registries ----

void StackConfiguration::registerContainerMaker(int type, ContainerMaker maker) {
  std::lock_guard<std::mutex> guard(registries().lock);
  // A second maker for the same type replaces the first.
  registries().containerMakers[type] = std::move(maker);
}

void StackConfiguration::registerConfigurationClass(const std::string& className,
                                                    ArchivedConfigurationDecoder decoder) {
  ::kavrell::registerArchivedClass(className, {kArchivedClassName, "NSObject"}, std::move(decoder));
  // The class is listed after its decoder is registered, so a read on another thread does not find
  // it allowed but without a decoder.
  std::lock_guard<std::mutex> guard(registries().lock);
  registries().configurationClasses.insert(className);
}

void StackConfiguration::setRepositoryReferenceSupport(RepositoryReferenceSupport support) {
  std::lock_guard<std::mutex> guard(registries().lock);
  registries().referenceSupport = std::move(support);
}

// Gives nullptr when no maker, or an empty one, is registered for the type.
std::shared_ptr<StackContainer> StackConfiguration::makeContainer() const {
  ContainerMaker maker;
  {
    std::lock_guard<std::mutex> guard(registries().lock);
    auto found = registries().containerMakers.find(type());
    if (found == registries().containerMakers.end()) return nullptr;
    maker = found->second;
  }
  // The maker runs after the lock is released: the mutex is not recursive, so a maker that used
  // the registry itself would otherwise block.
  return maker ? maker(*this) : nullptr;
}

// Types 3 and 4 have names here but no decoder in this code; their files become readable once
// registerConfigurationClass has been called for them.
std::optional<std::string> StackConfiguration::classNameForType(int type) {
  switch (type) {
    case 1: return std::string("StackURLConfiguration");
    case 2: return std::string("StackUbiquitousConfiguration");
    case 3: return std::string("StackAWSConfiguration");
    case 4: return std::string("StackS3ishConfiguration");
    default: return std::nullopt;
  }
}

WBPathRef StackConfiguration::prefsGroupPath() {
  return WBPath::pathWithPath(KLPath::userKLPreferencesPathToGroup(kPrefsGroupName)->path());
}

// ---- Making ----

StackConfiguration::StackConfiguration(Private) {}

StackConfiguration::StackConfiguration(Private, std::string uuid, std::optional<std::string> upstream)
    : uuid_(std::move(uuid)), waitDuration_(kStackUnitDay), keepDuration_(kStackUnitMonth),
      upstreamStackID_(std::move(upstream)) {}

// The UUID is kept as spelled; lower case is applied when a file name is made or identifiers are
// compared.
StackConfiguration::Ref StackConfiguration::make(const std::string& uuid) {
  if (!isValidIdentifier(uuid)) throw notAnIdentifier(uuid);
  return std::make_shared<StackConfiguration>(Private{}, uuid, std::nullopt);
}

// The placeholder identifier goes in without the check that make applies. The real one is given
// later through setUUID.
StackConfiguration::Ref StackConfiguration::makeWithDefaults(PlistObjectRef repositoryReference) {
  auto config = std::make_shared<StackConfiguration>(Private{}, kUnassignedIdentifier, std::nullopt);
  config->repositoryReference_ = std::move(repositoryReference);
  return config;
}

// Takes the repository reference and the identifier from the upstream, which must not be null, but
// not its name or its wait and keep settings. The link is set directly: nothing can point to a
// configuration just made, so no circle can arise.
StackConfiguration::Ref StackConfiguration::makeWithUpstream(const Ref& upstream) {
  Ref config = makeWithDefaults(upstream->repositoryReference_);
  config->setUpstreamStackID(upstream->uuid_);
  config->upstreamConfig_ = upstream;
  return config;
}

// Copies the members as they are, so the linked upstream is shared with the original and not
// duplicated. Only the record of past saves is dropped.
StackConfiguration::Ref StackConfiguration::copy() const {
  auto copied = std::make_shared<StackConfiguration>(*this);
  copied->forgetSaves();
  return copied;
}

// With no saved name, the next notifyNameChange posts even if the name is the same as before.
void StackConfiguration::forgetSaves() {
  revision_ = 0;
  savedDisplayName_.reset();
}

void StackConfiguration::setUUID(const std::string& uuid) {
  if (!isValidIdentifier(uuid)) throw notAnIdentifier(uuid);
  uuid_ = uuid;
}

// An empty optional removes the upstream identifier. The linked configuration object is a separate
// field, which linkUpstream sets.
void StackConfiguration::setUpstreamStackID(const std::optional<std::string>& identifier) {
  if (identifier && !isValidIdentifier(*identifier)) throw notAnIdentifier(*identifier);
  upstreamStackID_ = identifier;
}

// Compares without regard to case, as the two identifiers may come from files that spell them
// differently.
bool StackConfiguration::isDownstreamOf(const StackConfiguration& upstream) const {
  return upstreamStackID_ && canonicalIdentifier(*upstreamStackID_) == canonicalIdentifier(upstream.UUID());
}

bool StackConfiguration::linkUpstream(const Ref& upstream) {
  // Damaged files may name each other in a circle; a linked circle would never be
  // freed and would make every walk up a chain endless.
  std::set<const StackConfiguration*> seen;
  for (const StackConfiguration* link = upstream.get(); link; link = link->upstreamConfig_.get()) {
    // Walks up from the new upstream. If A already has B as its upstream, linking A above B
    // reaches B itself and is refused; the set catches a circle further up that does not include
    // this object. On refusal the old link stays.
    if (link == this || !seen.insert(link).second) return false;
  }
  // A null upstream skips the walk and clears the link.
  upstreamConfig_ = upstream;
  return true;
}

// ---- Settings ----

const std::vector<std::string>& StackConfiguration::userPrefsKeys() {
  // These names must match the ones handled in valueForUserPrefsKey and setValueForUserPrefsKey.
  static const std::vector<std::string> keys{"name",      "waitCount",    "waitDuration",
                                             "keepCount", "keepDuration", "replacementThreshold"};
  return keys;
}

// An unset name and an unknown key both give an empty value.
PlistValue StackConfiguration::valueForUserPrefsKey(const std::string& key) const {
  if (key == "name") return name_ ? PlistValue(*name_) : PlistValue();
  if (key == "waitCount") return PlistValue(uint64_t(waitCount_));
  if (key == "waitDuration") return PlistValue(uint64_t(waitDuration_));
  if (key == "keepCount") return PlistValue(uint64_t(keepCount_));
  if (key == "keepDuration") return PlistValue(uint64_t(keepDuration_));
  if (key == "replacementThreshold") return PlistValue(uint64_t(replacementThreshold_));
  return PlistValue();
}

// Returns false and leaves the settings unchanged for a value of the wrong kind, a number out of
// range or an unknown key.
bool StackConfiguration::setValueForUserPrefsKey(const std::string& key, const PlistValue& value) {
  if (key == "name") {
    if (!value.isString()) return false;
    name_ = *value.string();
    return true;
  }
  const bool integral = value.kind() == PlistValue::Kind::Integer || value.kind() == PlistValue::Kind::Unsigned;
  // The sign is asked only of the signed kind; an unsigned value cannot be negative.
  if (!integral || (value.kind() == PlistValue::Kind::Integer && value.intValue() < 0)) return false;
  const uint64_t number = value.unsignedValue();
  const bool unit = key == "waitDuration" || key == "keepDuration";
  // The two duration fields are 32 bits wide. 4294967296 is refused here, since the cast below
  // would turn it into 0.
  if (unit && number > std::numeric_limits<uint32_t>::max()) return false;
  if (key == "waitCount") waitCount_ = number;
  else if (key == "waitDuration") waitDuration_ = uint32_t(number);
  else if (key == "keepCount") keepCount_ = number;
  else if (key == "keepDuration") keepDuration_ = uint32_t(number);
  else if (key == "replacementThreshold") replacementThreshold_ = number;
  else return false;
  return true;
}

// ---- Descriptions ----

std::string StackConfiguration::displayName() const { return name_ ? *name_ : humanReadableDescription(); }

std::string StackConfiguration::technicalDescription() const {
  std::optional<std::string> location = url();
  return location ? *location : "[ill-defined stack container]";
}

std::string StackConfiguration::description() const {
  std::string text = std::string(className()) + "(" + uuid_;
  if (upstreamStackID_) text += " upstream " + *upstreamStackID_;
  return text + ")";
}

// ---- Keyed coding ----

void StackConfiguration::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeObject(uuid_, kUUIDKey);
  if (name_) coder.encodeObject(*name_, kNameKey);
  // A file inside the repository leaves the reference out; readFile rebuilds it from the folder
  // the file lies in.
  if (repositoryReference_ && !omitReferenceWhenEncoding_) coder.encodeObject(repositoryReference_, kRepositoryReferenceKey);
  if (upstreamStackID_) coder.encodeObject(*upstreamStackID_, kUpstreamKey);
  coder.encodeInt64(int64_t(revision_), kRevisionKey);
  coder.encodeInt64(int64_t(waitCount_), kWaitCountKey);
  coder.encodeInt64(int64_t(waitDuration_), kWaitDurationKey);
  coder.encodeInt64(int64_t(keepCount_), kKeepCountKey);
  coder.encodeInt64(int64_t(keepDuration_), kKeepDurationKey);
  coder.encodeInt64(int64_t(replacementThreshold_), kReplacementThresholdKey);
}

// Class names must match too, so a configuration of another kind is unequal even with the same
// settings. The revision, the repository reference, the file and the linked upstream do not count.
// Identifiers are compared as spelled.
bool StackConfiguration::isEqual(const PlistObject& other) const {
  auto config = dynamic_cast<const StackConfiguration*>(&other);
  return config && config->className() == className() && config->uuid_ == uuid_ &&
         config->upstreamStackID_ == upstreamStackID_ && config->name_ == name_ &&
         config->waitCount_ == waitCount_ && config->waitDuration_ == waitDuration_ &&
         config->keepCount_ == keepCount_ && config->keepDuration_ == keepDuration_ &&
         config->replacementThreshold_ == replacementThreshold_;
}

// Fills the fields shared by the configuration kinds. A UUID must be present, but its form is
// checked later by acceptableFor.
void StackConfiguration::decodeBase(KeyedUnarchiver& coder) {
  std::optional<std::string> uuid = decodeStringObjectForKey(coder, kUUIDKey);
  if (!uuid) throw KLException(KLException::Data, "stack configuration without UUID");
  uuid_ = *uuid;
  name_ = decodeStringObjectForKey(coder, kNameKey);
  upstreamStackID_ = decodeStringObjectForKey(coder, kUpstreamKey);
  // The upstream identifier can be stored under either of two keys; the second is tried only when
  // the first gives nothing.
  if (!upstreamStackID_) upstreamStackID_ = decodeStringObjectForKey(coder, kUpstreamStackIDKey);
  // Without the archive package's support the reference stays unread: the stack is
  // still described, only not tied to its archive.
  std::set<std::string> classes = referenceSupport().classNames;
  if (!classes.empty() && coder.containsValue(kRepositoryReferenceKey)) {
    PlistValue reference = coder.decodeObject(kRepositoryReferenceKey, classes);
    if (const PlistObjectRef* object = reference.object()) repositoryReference_ = *object;
  }
  // A number out of range raises Data with the object partly filled; decode then drops it, so no
  // caller sees it.
  revision_ = fittingNumber<uint64_t>(coder.decodeInt64(kRevisionKey), kRevisionKey);
  waitCount_ = fittingNumber<uint64_t>(coder.decodeInt64(kWaitCountKey), kWaitCountKey);
  waitDuration_ = fittingNumber<uint32_t>(coder.decodeInt64(kWaitDurationKey), kWaitDurationKey);
  keepCount_ = fittingNumber<uint64_t>(coder.decodeInt64(kKeepCountKey), kKeepCountKey);
  keepDuration_ = fittingNumber<uint32_t>(coder.decodeInt64(kKeepDurationKey), kKeepDurationKey);
  replacementThreshold_ = fittingNumber<uint64_t>(coder.decodeInt64(kReplacementThresholdKey), kReplacementThresholdKey);
}

PlistObjectRef StackConfiguration::decode(KeyedUnarchiver& coder) {
  auto config = std::make_shared<StackConfiguration>(Private{});
  config->decodeBase(coder);
  return config;
}

// May be called any number of times from any thread, as reading and writing both do before they
// touch an archive.
void StackConfiguration::registerForKeyedCoding() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::kavrell::registerArchivedClass(kArchivedClassName, {"NSObject"}, decode);
    ::kavrell::registerArchivedClass(StackURLConfiguration::kArchivedClassName, {kArchivedClassName, "NSObject"},
                                     StackURLConfiguration::decode);
    ::kavrell::registerArchivedClass(StackUbiquitousConfiguration::kArchivedClassName,
                                     {StackURLConfiguration::kArchivedClassName, kArchivedClassName, "NSObject"},
                                     StackUbiquitousConfiguration::decode);
  });
}

// ---- Reading ----

bool StackConfiguration::acceptableFor(const std::string& identifier) const {
  // A file whose UUID differs from its name, such as one copied under another name, is refused; a
  // difference in case is not.
  if (!isValidIdentifier(uuid_) || canonicalIdentifier(uuid_) != canonicalIdentifier(identifier)) return false;
  // The upstream identifier is turned into a file name by readFromURL, so a malformed one makes
  // the whole configuration unacceptable.
  return !upstreamStackID_ || isValidIdentifier(*upstreamStackID_);
}

// Raises when the file cannot be read or decoded, and returns nullptr when the root object is not
// a configuration. The callers check the identifier.
StackConfiguration::Ref StackConfiguration::decodeFile(const WBPathRef& path) {
  registerForKeyedCoding();
  std::set<std::string> classes;
  {
    // The names are copied and the lock released before decoding, because decodeBase takes the
    // same lock through referenceSupport.
    std::lock_guard<std::mutex> guard(registries().lock);
    classes = registries().configurationClasses;
  }
  PlistValue root = archivedObjectOfClasses(WBFileContent::contentOfPathObject(path)->readWhole(), classes);
  const PlistObjectRef* object = root.object();
  auto decoded = object ? std::dynamic_pointer_cast<const StackConfiguration>(*object) : nullptr;
  // The decoded object arrives as const, but the readers still have to fill in its file, reference
  // and saved name.
  return decoded ? std::const_pointer_cast<StackConfiguration>(decoded) : nullptr;
}

// Returns nullptr for a name that is not an identifier with the extension, a missing file, an
// undecodable one or one that fails acceptableFor. The path must not be null.
StackConfiguration::Ref StackConfiguration::readFile(const WBPathRef& path) {
  std::optional<std::string> named = identifierFromFilename(path->name());
  if (!named || !path->exists()) return nullptr;
  Ref config;
  try {
    config = decodeFile(path);
  } catch (const KLException&) {
    return nullptr;  // an unreadable configuration is no configuration
  }
  if (!config || !config->acceptableFor(*named)) return nullptr;
  // Remembered so that save writes back to the same file.
  config->fileInRepository_ = path;
  const RepositoryReferenceSupport support = referenceSupport();
  WBPathRef folder = path->parent();
  // Without a stored reference, the enclosing folder supplies one, provided it has the package
  // extension and the support is registered.
  if (!config->repositoryReference_ && folder && folder->extension() == kPackageExtension && support.referenceToFolder) {
    config->repositoryReference_ = support.referenceToFolder(folder);
  }
  return config;
}

// The cutoff is the number of upstream steps to follow: 0 reads this stack alone, 2 also its
// upstream and that one's upstream. As it falls by one each step, files that name each other in a
// circle still come to an end.
StackConfiguration::Ref StackConfiguration::readFromURL(const WBPathRef& path, int upstreamCutoff) {
  if (!path) return nullptr;
  Ref config = readFile(path);
  if (!config) return nullptr;
  if (upstreamCutoff > 0 && config->upstreamStackID_) {
    // An upstream is looked for in the same folder. If it cannot be read the stack is still
    // returned, with its upstream identifier but no link.
    WBPathRef upstreamPath = path->parent()->pathOfChild(filenameForIdentifier(*config->upstreamStackID_));
    if (Ref upstream = readFromURL(upstreamPath, upstreamCutoff - 1)) config->linkUpstream(upstream);
  }
  // The name as stored is the baseline that notifyNameChange compares with after later edits.
  config->savedDisplayName_ = config->displayName();
  return config;
}

StackConfiguration::Ref StackConfiguration::readFromURL(const std::string& urlOrPath, int upstreamCutoff) {
  // Text that starts with "file:" is taken as a URL, everything else as a plain path. rfind with
  // position 0 tests the start only, without searching the rest.
  WBPathRef path = urlOrPath.rfind("file:", 0) == 0 ? WBPath::pathWithURL(urlOrPath) : WBPath::pathWithPath(urlOrPath);
  return readFromURL(path, upstreamCutoff);
}

std::vector<StackConfiguration::Ref> StackConfiguration::allConfigurations() {
  return allConfigurationsInFolder(prefsGroupPath());
}

// Configurations found here get no repository file and no linked upstream, unlike those from
// readFromURL; save raises Bug for them until they have a file. A missing folder gives an empty
// list.
std::vector<StackConfiguration::Ref> StackConfiguration::allConfigurationsInFolder(const WBPathRef& folder) {
  std::vector<Ref> found;
  WBDirectory::Ref directory = folder ? WBDirectory::directoryWithPath(folder->path()) : nullptr;
  if (!directory) return found;
  std::vector<std::string> refused;
  for (const WBFileInfo::Ref& entry : *directory) {
    if (!entry->isRegularFile()) continue;
    std::optional<std::string> identifier = identifierFromFilename(entry->name());
    // Files with other names are passed over silently. Only a file with a proper name and
    // unacceptable contents is reported below.
    if (!identifier) continue;
    Ref config;
    try {
      config = decodeFile(directory->pathForName(entry->name()));
    } catch (const std::exception&) {
      config = nullptr;  // one damaged file must not hide the others
    }
    if (config && config->acceptableFor(*identifier)) {
      config->savedDisplayName_ = config->displayName();
      found.push_back(config);
    } else {
      refused.push_back(entry->name());
    }
  }
  // A file that does not read today may be a newer program's or a half-restored one:
  // it stays where it is for the user to judge.
  if (!refused.empty()) {
    // One caution covers the whole folder, with a detail line for each refused file.
    LogLine line = Logr::log(kLogCaution, "Found invalid stack configuration file");
    for (const std::string& name : refused) Logr::log(kLogDetails, line, "File", PlistValue(name));
  }
  return found;
}

// ---- Writing ----

void StackConfiguration::writeToPath(const WBPathRef& path, bool inRepositoryPackage) const {
  registerForKeyedCoding();
  // The encoding marks are set on a copy, so this object stays unchanged and the method can be
  // const.
  auto encoded = std::const_pointer_cast<StackConfiguration>(copy());
  // copy() sets the revision back to 0, but the file must carry the current one.
  encoded->revision_ = revision_;
  encoded->omitReferenceWhenEncoding_ = inRepositoryPackage;
  encoded->encodingForFile_ = true;
  // Encoding finishes before the file is replaced, so a failure here leaves the existing file as
  // it was.
  PlistData data = dataForRootObject(PlistValue(PlistObjectRef(encoded)), true);
  replaceStackFile(path, [&](const WBFileContentRef& file) {
    // A write may take fewer bytes than offered: if 60 of 100 go out, the next round writes the
    // other 40 at position 60. A write of 0 bytes raises IO, as the loop would otherwise never
    // end.
    for (size_t done = 0; done < data.size();) {
      size_t written = file->writeAtPosition(done, data.data() + done, data.size() - done);
      if (written == 0) throw KLException(KLException::IO, "problem writing file").setStrPath(file->path());
      done += written;
    }
  }, fileMode());
}

// The repository file decides whether a save succeeds. The preferences copy is a second step whose
// failure is logged and not passed on.
void StackConfiguration::save() {
  if (!fileInRepository_) {
    KLException e(KLException::Bug, "stack configuration has no file");
    e.setDetail(uuid_, "Identifier");
    throw e;
  }
  // The number goes up before writing so that the file holds the new revision. If the write fails
  // it goes back, for example from 5 to 4, and still matches the file on disk.
  ++revision_;
  try {
    writeToPath(fileInRepository_, true);
  } catch (...) {
    --revision_;
    throw;
  }
  // A malformed identifier gets no preferences copy, as a file under that name would be ignored
  // when the folder is read.
  if (isValidIdentifier(uuid_)) {
    try {
      WBPathRef group = prefsGroupPath();
      if (group) std::filesystem::create_directories(group->path());
      // This copy lies outside the repository, so it is written with the repository reference that
      // the other file leaves out.
      if (group) writeToPath(group->pathOfChild(filenameForIdentifier(uuid_)), false);
    } catch (const std::exception& e) {
      Logr::log(kLogCaution, Logr::log(kLogCaution, "Could not save the stack configuration's preferences copy"), e);
    }
  }
}

// The save comes first: if it raises, no notification goes out for a change that was not stored.
void StackConfiguration::saveAndAnnounce() {
  save();
  postDidChange();
  notifyNameChange();
}

// Posts when the display name differs from the last one noted, or when none was noted. Noting the
// name afterwards keeps a second call without a rename silent.
void StackConfiguration::notifyNameChange() {
  const std::string current = displayName();
  if (savedDisplayName_ && *savedDisplayName_ == current) return;
  NotificationCenter::defaultCenter().post(kNameDidChangeNotification, static_cast<const void*>(this),
                                           PlistDictionary{{"name", current}, {"stack", uuid_}});
  savedDisplayName_ = current;
}

// Posts on every call, without comparing anything; the UUID in the dictionary tells observers
// which stack changed.
void StackConfiguration::postDidChange() const {
  NotificationCenter::defaultCenter().post(kDidChangeNotification, static_cast<const void*>(this),
                                           PlistDictionary{{kUUIDKey, uuid_}});
}

// ---- Folder kind ----

std::shared_ptr<StackURLConfiguration> StackURLConfiguration::makeWithDefaults(PlistObjectRef repositoryReference) {
  return std::make_shared<StackURLConfiguration>(Private{},
                                                 *StackConfiguration::makeWithDefaults(std::move(repositoryReference)));
}

// Copies as the folder kind; the base method would build a plain StackConfiguration and lose the
// container folder.
StackConfiguration::Ref StackURLConfiguration::copy() const {
  auto copied = std::make_shared<StackURLConfiguration>(*this);
  copied->forgetSaves();
  return copied;
}

std::string StackURLConfiguration::containerName() const { return containerPath_ ? containerPath_->name() : ""; }

std::optional<std::string> StackURLConfiguration::url() const {
  if (!containerPath_) return std::nullopt;
  return containerPath_->url();
}

// Gives "volume:folder", for example "Backup:Photos", or just "Photos" when the bookmark has no
// volume name. Without a folder, or with an empty folder name, the text is "Undefined".
// displayName falls back to this when the stack has no name.
std::string StackURLConfiguration::humanReadableDescription() const {
  if (!containerPath_) return "Undefined";
  const std::string folder = containerPath_->displayName();
  if (folder.empty()) return "Undefined";
  const std::string volume = containerPath_->bookmarkPropertyForKey("NSURLVolumeLocalizedNameKey").stringValue();
  return volume.empty() ? folder : volume + ":" + folder;
}

void StackURLConfiguration::encodeWithCoder(KeyedArchiver& coder) const {
  StackConfiguration::encodeWithCoder(coder);
  // The folder is stored as bookmark data and not as a path string. With no folder the key is left
  // out, and decoding then leaves the folder unset.
  if (containerPath_) coder.encodeObject(containerPath_->data(), kPathKey);
}

bool StackURLConfiguration::isEqual(const PlistObject& other) const {
  auto config = dynamic_cast<const StackURLConfiguration*>(&other);
  if (!config || !StackConfiguration::isEqual(other)) return false;
  // Two configurations without a folder are equal; one with and one without are not. Past this
  // line both paths exist and can be dereferenced.
  if (!containerPath_ || !config->containerPath_) return !containerPath_ && !config->containerPath_;
  return containerPath_->path() == config->containerPath_->path();
}

PlistObjectRef StackURLConfiguration::decode(KeyedUnarchiver& coder) {
  auto config = std::make_shared<StackURLConfiguration>(Private{});
  decodeFolderKind(*config, coder);
  return config;
}

// The base fields come first, so a file without a UUID or with a number out of range is refused
// before its bookmark is looked at.
void StackURLConfiguration::decodeFolderKind(StackURLConfiguration& config, KeyedUnarchiver& coder) {
  config.decodeBase(coder);
  if (std::optional<PlistData> bookmark = decodeDataObjectForKey(coder, kPathKey)) {
    config.containerPath_ = WBBookmarkPath::makeWithBookmark(*bookmark, std::nullopt);
  }
}

}  // namespace kavrell
