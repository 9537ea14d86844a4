// PreferencesStore: per-user preference domains kept as property-list files.
// A domain is the file "<domain>.plist" in the "Preferences" folder of the user's
// library and, for system-wide values that the user's own do not override, of the local
// library (both as platform/UserFolders.h works them out). Folders are made, and the
// lock and temporary files opened, without following links another user could place.
//
// Changes are visible to readers of this store at once and reach the user's file
// only at synchronize(domain): under an exclusive lock on a companion lock file the
// file is read again, the pending changes are applied to what is there (so keys
// written meanwhile by another process are kept), and the result replaces the file
// atomically (temporary file, fsync, rename). Reads notice when a file was replaced
// by another process and read it again.
//
// Failures raise through raisePlistFailure ("IO" with POSIXErr, API and Path; "Data"
// "damaged preferences file" for a file that is not a property-list dictionary;
// "Bug" "invalid preferences domain" for a domain that is not a plain file name).
// A failed write-out leaves the file as it was and keeps the changes pending.
// Thread-safe: one lock over all domains.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/PlistValue.h"

namespace kavrell {

class PreferencesStore {
 public:
  struct Roots {
    std::string userLibrary;   // the user's "Library" folder
    std::string localLibrary;  // the local (system-wide) "Library" folder
  };

  // Roots from the environment and the user database (see the header comment).
  static Roots defaultRoots();
  // The store over defaultRoots(), made on first use.
  static std::shared_ptr<PreferencesStore> shared();

  explicit PreferencesStore(Roots roots);

  std::string userFile(const std::string& domain) const;
  std::string localFile(const std::string& domain) const;

  // The user's value (pending or stored), else the local value; None when neither has one.
  PlistValue value(const std::string& key, const std::string& domain);
  // Sets the user's value (None removes it); pending until synchronize.
  void setValue(const std::string& key, const std::string& domain, const PlistValue& value);
  bool hasPendingChanges(const std::string& domain);
  // Writes the domain's pending changes to the user's file.
  void synchronize(const std::string& domain);

 private:
  struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modifiedNanos = 0;
    bool operator==(const FileStamp&) const = default;
  };
  struct LoadedFile {
    bool loaded = false;
    FileStamp stamp;
    PlistDictionary values;
  };
  struct Domain {
    LoadedFile user;
    LoadedFile local;
    std::map<std::string, PlistValue> pending;  // None marks a removal
  };

  Domain& domainNamed(const std::string& domain);
  static void refresh(LoadedFile& file, const std::string& path);
  static FileStamp stampOf(const std::string& path);
  static PlistDictionary readDictionary(const std::string& path);
  void writeAtomically(const std::string& path, const PlistDictionary& values);
  std::string preferencesFolder(const std::string& library) const;

  Roots roots_;
  std::mutex lock_;
  std::map<std::string, Domain> domains_;
};

}  // namespace kavrell
