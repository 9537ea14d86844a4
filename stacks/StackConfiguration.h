// StackConfiguration: the description of one stack (a copy of an archive kept
// elsewhere, possibly copying another stack, its upstream stack): identity, name, the
// archive it belongs to, the upstream stack, the kind and place of its container, and
// the thresholds that hold slices back. Kept as keyed-archive files named by the
// stack's UUID: one copy inside the archive package (without the archive reference, the
// package location implies it) and one in the user's "Stacks" preferences group.
//
// File content: a keyed archive (binary property list) whose root is a
// "StackConfiguration" (type 0), "StackURLConfiguration" (type 1, a folder) or
// "StackUbiquitousConfiguration" (type 2, a synced folder). Keys:
// "UUID", "name", "upstream" (text; older files carry "upstreamStackID", still read),
// "repRef" (the archive reference object), "revision", "waitCount", "keepCount",
// "replaceThreshold" (64-bit), "waitDuration", "keepDuration" (32-bit), and "path" (the
// folder's bookmark data) for the folder kinds. Decoding starts from zero values: a
// missing key decodes as absent or 0. A file is refused (nullptr) when it does not
// decode, when its UUID is not a UUID or does not match the file's name, when its
// upstream identifier is not a UUID, or when a number does not fit its field.
//
// The archive reference's class sits above this library: it is carried as an opaque
// keyed-coding object, and the library that owns it installs RepositoryReferenceSupport.
// Containers are likewise made through a maker each container kind registers.
//
// Ownership and threads: held by std::shared_ptr; a configuration holds its upstream
// configuration strongly (links never form a cycle: see linkUpstream). Not thread-safe;
// the static functions are reentrant; the registries take their own lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/WBBookmarkPath.h"
#include "foundation/WBPath.h"
#include "platform/PlistValue.h"

namespace kavrell {

class KeyedArchiver;
class KeyedUnarchiver;
class StackContainer;

// Calendar units of the wait and keep periods.
enum StackPeriodUnit : uint32_t {
  kStackUnitMinute = 0,
  kStackUnitHour = 1,
  kStackUnitDay = 2,
  kStackUnitWeek = 3,
  kStackUnitMonth = 4,
  kStackUnitYear = 5,
};

// What the archive package's library lends the configurations: the keyed-coding class
// names of its references (allowed when decoding "repRef") and a reference to an
// archive package folder (given to a copy read from inside a package).
struct RepositoryReferenceSupport {
  std::set<std::string> classNames;
  std::function<PlistObjectRef(const WBPathRef& packageFolder)> referenceToFolder;
};

class StackConfiguration : public PlistObject {
 public:
  using Ref = std::shared_ptr<StackConfiguration>;
  using ContainerMaker = std::function<std::shared_ptr<StackContainer>(const StackConfiguration& configuration)>;
  using ArchivedConfigurationDecoder = std::function<PlistObjectRef(KeyedUnarchiver& coder)>;

  static constexpr const char* kFileExtension = ".klstackconfig";
  static constexpr const char* kStateFileSuffix = "-state.index";
  static constexpr const char* kArchivedClassName = "StackConfiguration";
  static constexpr const char* kUnassignedIdentifier = "unassigned";
  static constexpr const char* kPrefsGroupName = "Stacks";
  static constexpr const char* kPackageExtension = "varnia";
  static constexpr const char* kUUIDKey = "UUID";
  static constexpr const char* kNameKey = "name";
  static constexpr const char* kUpstreamKey = "upstream";
  static constexpr const char* kUpstreamStackIDKey = "upstreamStackID";  // older files
  static constexpr const char* kRepositoryReferenceKey = "repRef";
  static constexpr const char* kRevisionKey = "revision";
  static constexpr const char* kWaitCountKey = "waitCount";
  static constexpr const char* kWaitDurationKey = "waitDuration";
  static constexpr const char* kKeepCountKey = "keepCount";
  static constexpr const char* kKeepDurationKey = "keepDuration";
  static constexpr const char* kReplacementThresholdKey = "replaceThreshold";
  // In-process notifications. Did-change: object the configuration's address (or
  // none), user information its UUID under kUUIDKey. Name-did-change: user information
  // {"name": the new display name, "stack": the UUID}.
  static constexpr const char* kDidChangeNotification = "RepStackConfigDidChange";
  static constexpr const char* kNameDidChangeNotification = "RepStackNameDidChange";

  // ---- File names ----
  // The identifier in lower case followed by ".klstackconfig".
  static std::string filenameForIdentifier(const std::string& identifier);
  // The name without its extension when the whole name is a UUID (8-4-4-4-12 hex
  // digits, either case) followed by ".klstackconfig"; else none.
  static std::optional<std::string> identifierFromFilename(const std::string& filename);
  // The identifier in lower case followed by "-state.index".
  static std::string stateFilenameForIdentifier(const std::string& identifier);
  // Whether the text is a UUID in the 8-4-4-4-12 form (either case).
  static bool isValidIdentifier(const std::string& identifier);
  // The lower-case form of an identifier (ASCII letters only; the cache key).
  static std::string canonicalIdentifier(const std::string& identifier);
  // The user's "Stacks" preferences folder (made when missing).
  static WBPathRef prefsGroupPath();
  // The archived class name of a kind (1 folder, 2 cloud drive, 3 and 4 the S3 kinds);
  // none for any other type.
  static std::optional<std::string> classNameForType(int type);

  // ---- Reading and making ----
  // The configuration in the file (a "file://" URL or a path), or nullptr when the
  // file is missing, unreadable or refused. With a cutoff above 0 the upstream
  // configurations are read from the same folder and linked, one level fewer each time.
  static Ref readFromURL(const std::string& urlOrPath, int upstreamCutoff);
  static Ref readFromURL(const WBPathRef& path, int upstreamCutoff);
  // Every configuration of the "Stacks" preferences folder, in directory order. A file
  // named as a configuration that does not decode, or whose UUID is another, is left in
  // place and logged ("Caution", once per listing, with the file's name beneath).
  static std::vector<Ref> allConfigurations();
  static std::vector<Ref> allConfigurationsInFolder(const WBPathRef& folder);
  // A new configuration for a stack; raises "Bug" "stack identifier is not a UUID".
  static Ref make(const std::string& uuid);
  // A new undefined stack with UUID "unassigned", units of days and months, counts and
  // threshold 0; with an archive reference when one is given.
  static Ref makeWithDefaults(PlistObjectRef repositoryReference = nullptr);
  // A new stack copying the upstream one: its archive reference, upstream identifier
  // and link.
  static Ref makeWithUpstream(const Ref& upstream);

  StackConfiguration(const StackConfiguration&) = default;
  // A copy of the same kind without revision and saved display name.
  virtual Ref copy() const;

  // ---- Identity and links ----
  const std::string& UUID() const { return uuid_; }
  // Raises "Bug" "stack identifier is not a UUID" for an identifier that is not one.
  void setUUID(const std::string& uuid);
  const std::optional<std::string>& upstreamStackID() const { return upstreamStackID_; }
  // Raises "Bug" "stack identifier is not a UUID" for an identifier that is not one.
  void setUpstreamStackID(const std::optional<std::string>& identifier);
  Ref upstreamConfig() const { return upstreamConfig_; }
  void setUpstreamConfig(Ref upstream) { upstreamConfig_ = std::move(upstream); }
  // Links upstream unless that would close a cycle (upstream is this configuration or
  // has it among its own upstream links); answers whether it linked.
  bool linkUpstream(const Ref& upstream);
  // Whether this configuration names the other as its upstream stack (any case).
  bool isDownstreamOf(const StackConfiguration& upstream) const;
  const PlistObjectRef& repositoryReference() const { return repositoryReference_; }
  void setRepositoryReference(PlistObjectRef reference) { repositoryReference_ = std::move(reference); }

  // ---- Settings ----
  const std::optional<std::string>& name() const { return name_; }
  void setName(std::optional<std::string> name) { name_ = std::move(name); }
  uint64_t revision() const { return revision_; }
  uint64_t waitCount() const { return waitCount_; }
  void setWaitCount(uint64_t count) { waitCount_ = count; }
  uint32_t waitDuration() const { return waitDuration_; }
  void setWaitDuration(uint32_t unit) { waitDuration_ = unit; }
  uint64_t keepCount() const { return keepCount_; }
  void setKeepCount(uint64_t count) { keepCount_ = count; }
  uint32_t keepDuration() const { return keepDuration_; }
  void setKeepDuration(uint32_t unit) { keepDuration_ = unit; }
  uint64_t replacementThreshold() const { return replacementThreshold_; }
  void setReplacementThreshold(uint64_t percent) { replacementThreshold_ = percent; }
  // The settings a preferences snapshot carries, by key-value name.
  static const std::vector<std::string>& userPrefsKeys();
  // A setting by its key-value name: a number for the counts, units and threshold, the
  // text (or nothing) for "name"; nothing for another key.
  PlistValue valueForUserPrefsKey(const std::string& key) const;
  // Sets one of userPrefsKeys from a value of the right type (unsigned integer in range,
  // or a text for "name"); answers false (and changes nothing) for anything else.
  bool setValueForUserPrefsKey(const std::string& key, const PlistValue& value);

  // ---- Kind and container ----
  virtual int type() const { return 0; }
  virtual std::string humanReadableType() const { return "None"; }
  virtual std::string humanReadableDescription() const { return "None"; }
  virtual std::string containerName() const { return "None.klstack"; }
  virtual bool defined() const { return false; }
  // The container's location as a file URL; none for the base.
  virtual std::optional<std::string> url() const { return std::nullopt; }
  virtual WBBookmarkPathRef bookmark() const { return nullptr; }
  // The description of url(), or "[ill-defined stack container]".
  std::string technicalDescription() const;
  // name() when set, else humanReadableDescription().
  std::string displayName() const;
  const std::optional<std::string>& savedDisplayName() const { return savedDisplayName_; }
  // A new container made by the maker registered for this kind; nullptr when the kind
  // has none (the base) or none is registered.
  std::shared_ptr<StackContainer> makeContainer() const;
  static void registerContainerMaker(int type, ContainerMaker maker);
  // Adds a configuration kind that lives beside this file (the S3 kinds): its archived
  // class (below StackConfiguration) becomes readable from configuration files.
  static void registerConfigurationClass(const std::string& className, ArchivedConfigurationDecoder decoder);
  static void setRepositoryReferenceSupport(RepositoryReferenceSupport support);

  // ---- Files ----
  // The file the configuration was read from or is saved to (nullptr until set).
  WBPathRef fileInRepository() const { return fileInRepository_; }
  void setFileInRepository(WBPathRef path) { fileInRepository_ = std::move(path); }
  // Adds 1 to the revision and writes the package copy at fileInRepository (without the
  // archive reference), replacing the file whole; then the copy in the "Stacks" group
  // (a failure there is logged only). Raises "Bug" when no file is set and "IO" when
  // the package write fails (the old file then stays, and nothing else happens). Posts
  // nothing: the archive package saves copies of the configurations it caches and
  // announces the change itself.
  void save();
  // save, then posts kDidChangeNotification, and kNameDidChangeNotification when the
  // display name changed since it was read or last announced.
  void saveAndAnnounce();
  // Writes one copy; a package copy leaves the archive reference out.
  void writeToPath(const WBPathRef& path, bool inRepositoryPackage) const;
  // The mode of a written copy: 0664, or 0600 for a kind whose file may hold a secret.
  virtual mode_t fileMode() const { return 0664; }
  // Posts kDidChangeNotification for this configuration on the default center.
  void postDidChange() const;

  // ---- Keyed coding ----
  std::string className() const override { return kArchivedClassName; }
  std::string description() const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  bool isEqual(const PlistObject& other) const override;
  // Registers the classes with the keyed unarchiver (once per process).
  static void registerForKeyedCoding();

 protected:
  struct Private {};

 public:
  explicit StackConfiguration(Private);
  StackConfiguration(Private, std::string uuid, std::optional<std::string> upstream);

 protected:
  // Reads the base keys (missing keys stay zero); raises "Data" for a number that does
  // not fit its field.
  void decodeBase(KeyedUnarchiver& coder);
  // What a copy leaves behind: the revision and the saved display name.
  void forgetSaves();
  // Whether the object is being encoded by writeToPath (a file), not for a message.
  bool encodingForFile() const { return encodingForFile_; }

 private:
  static PlistObjectRef decode(KeyedUnarchiver& coder);
  static Ref decodeFile(const WBPathRef& path);
  static Ref readFile(const WBPathRef& path);
  bool acceptableFor(const std::string& identifier) const;
  void notifyNameChange();

  std::string uuid_;
  std::optional<std::string> savedDisplayName_;
  uint32_t waitDuration_ = 0;
  uint32_t keepDuration_ = 0;
  std::optional<std::string> name_;
  PlistObjectRef repositoryReference_;
  std::optional<std::string> upstreamStackID_;
  Ref upstreamConfig_;
  uint64_t revision_ = 0;
  uint64_t waitCount_ = 0;
  uint64_t keepCount_ = 0;
  uint64_t replacementThreshold_ = 0;
  WBPathRef fileInRepository_;
  bool omitReferenceWhenEncoding_ = false;
  bool encodingForFile_ = false;
};

// The folder kind (type 1): the container is a folder kept as bookmark data ("path").
class StackURLConfiguration : public StackConfiguration {
 public:
  static constexpr const char* kArchivedClassName = "StackURLConfiguration";
  static constexpr const char* kPathKey = "path";

  static std::shared_ptr<StackURLConfiguration> makeWithDefaults(PlistObjectRef repositoryReference = nullptr);
  Ref copy() const override;

  const WBBookmarkPathRef& containerPath() const { return containerPath_; }
  void setContainerPath(WBBookmarkPathRef path) { containerPath_ = std::move(path); }

  int type() const override { return 1; }
  std::string humanReadableType() const override { return "Document"; }
  // "<volume>:<folder>", the folder name alone without a volume name, or "Undefined".
  std::string humanReadableDescription() const override;
  std::string containerName() const override;
  bool defined() const override { return containerPath_ != nullptr; }
  std::optional<std::string> url() const override;
  WBBookmarkPathRef bookmark() const override { return containerPath_; }

  std::string className() const override { return kArchivedClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  bool isEqual(const PlistObject& other) const override;

  explicit StackURLConfiguration(Private p) : StackConfiguration(p) {}
  StackURLConfiguration(Private, const StackConfiguration& base) : StackConfiguration(base) {}
  static PlistObjectRef decode(KeyedUnarchiver& coder);

 protected:
  // Reads the base keys and the folder's bookmark into the configuration.
  static void decodeFolderKind(StackURLConfiguration& config, KeyedUnarchiver& coder);

 private:
  WBBookmarkPathRef containerPath_;
};

}  // namespace kavrell
