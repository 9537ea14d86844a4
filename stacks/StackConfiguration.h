// StackConfiguration: the description of one stack (a copy of an archive kept
// elsewhere, possibly copying another stack, its upstream stack) as the archive
// package keeps it in its folder: one keyed-archive file per stack, named by the
// stack's UUID. This is the part of the stack engine the archive package needs: the
// file names, reading a configuration back (securely: only this class is decoded),
// the link to the upstream configuration, and saving.
//
// File content: a keyed archive (binary property list) whose root is an object of
// class "StackConfiguration" with the keys "UUID" (text) and "upstreamStackID" (text,
// absent when the stack copies the archive itself). A file is refused (nil) when it
// does not decode, when its UUID is not a UUID or does not match the file's name, or
// when its upstream identifier is not a UUID.
//
// Ownership and threads: held by std::shared_ptr; a configuration holds its upstream
// configuration strongly (links never form a cycle: see linkUpstream). Not thread-safe;
// the static functions are reentrant.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "foundation/WBPath.h"
#include "platform/PlistValue.h"

namespace kavrell {

class KeyedArchiver;
class KeyedUnarchiver;

class StackConfiguration : public PlistObject {
 public:
  using Ref = std::shared_ptr<StackConfiguration>;

  static constexpr const char* kFileExtension = ".klstackconfig";
  static constexpr const char* kStateFileSuffix = "-state.index";
  static constexpr const char* kArchivedClassName = "StackConfiguration";
  static constexpr const char* kUUIDKey = "UUID";
  static constexpr const char* kUpstreamStackIDKey = "upstreamStackID";
  // In-process notification of a changed configuration (object: the configuration's
  // address as identity, or none; user information: its UUID under kUUIDKey).
  static constexpr const char* kDidChangeNotification = "RepStackConfigDidChange";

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

  // ---- Reading and making ----
  // The configuration in the file (a "file://" URL or a path), or nullptr when the
  // file is missing, unreadable or refused. With a cutoff above 0 the upstream
  // configurations are read from the same folder and linked, one level fewer each time.
  static Ref readFromURL(const std::string& urlOrPath, int upstreamCutoff);
  static Ref readFromURL(const WBPathRef& path, int upstreamCutoff);
  // A new configuration for a stack; raises "Bug" "stack identifier is not a UUID".
  static Ref make(const std::string& uuid);

  StackConfiguration(const StackConfiguration&) = default;

  // ---- Fields ----
  const std::string& UUID() const { return uuid_; }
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

  // The file the configuration was read from or is saved to (nullptr until set).
  WBPathRef fileInRepository() const { return fileInRepository_; }
  void setFileInRepository(WBPathRef path) { fileInRepository_ = std::move(path); }
  // Writes the configuration to fileInRepository, replacing the file whole; raises
  // "Bug" when no file is set and "IO" when the write fails (the old file then stays).
  void save() const;
  // Posts kDidChangeNotification for this configuration on the default center.
  void postDidChange() const;

  // ---- Keyed coding ----
  std::string className() const override { return kArchivedClassName; }
  std::string description() const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  bool isEqual(const PlistObject& other) const override;
  // Registers the class with the keyed unarchiver (once per process).
  static void registerForKeyedCoding();

 private:
  struct Private {};

 public:
  StackConfiguration(Private, std::string uuid, std::optional<std::string> upstream);

 private:
  static PlistObjectRef decode(KeyedUnarchiver& coder);
  static Ref readFile(const WBPathRef& path);

  std::string uuid_;
  std::optional<std::string> upstreamStackID_;
  Ref upstreamConfig_;
  WBPathRef fileInRepository_;
};

}  // namespace kavrell
