// StackSecurityCopy: what a stack keeps of an encrypted archive's security, so that an
// archive lost with its key can be rebuilt from the stack alone. The container's root
// file "security.plist" holds the archive's security file (its identifier, how it is
// encrypted and the recovery-passphrase copy of the key, which is wrapped) and, when the
// archive's key file protects the key with a password, that wrapped key under
// "keyfile". A key the archive keeps in the clear is never copied: the stack then
// holds no key a reader of the container could use.
//
// The copy is written through its scribble name and moved over the file, as the
// preferences snapshot is; slice operations ignore it. Recovery unlocks the copy with
// the archive's password or its recovery passphrase before anything is made, and then
// installs the security file and a key file for the new archive.
//
// Threads: plain functions over the objects they are given; no state of their own.
#pragma once

#include <optional>
#include <string>

#include "platform/PlistValue.h"

namespace kavrell {

class RepositoryPackage;
class StackContainer;

class StackSecurityCopy {
 public:
  static constexpr const char* kKeyFileEntry = "keyfile";

  // The copy of an open archive's security; none when the archive is not encrypted.
  // Raises the archive's "Security" failures (a missing or foreign key file).
  static std::optional<PlistDictionary> ofArchive(RepositoryPackage& archive);

  // Stores the copy as the container's "security.plist" (scribble, then move); raises
  // the container's failure after removing the scribble.
  static void write(StackContainer& container, const PlistDictionary& copy);
  // The container's copy; none when it has none. Raises "Data" "container security copy
  // is not a dictionary" or the container's read failure.
  static std::optional<PlistDictionary> read(StackContainer& container);

  // Whether the copy says the archive's records are encrypted.
  static bool usesEncryption(const PlistDictionary& copy);
  // The archive key's inner dictionary, unwrapped with the secret: first as the key
  // file's password, then as the recovery passphrase. Raises "Security" "missing
  // encryption key" when no secret is given or the copy holds no wrapped key, and the
  // unwrapping's "invalid password/passphrase" when the secret opens neither. The
  // caller wipes the result (RepositorySecurity::wipeKeyInfo). byPassword: set to whether
  // the secret was the key file's password.
  static PlistDictionary unlock(const PlistDictionary& copy, const std::optional<std::string>& secret,
                                bool* byPassword = nullptr);

  // Gives the archive package folder (not open) the copy's security file and a key
  // file that the secret opens: the copied wrapped key when the secret is its password,
  // else the key wrapped anew with the secret (a recovery passphrase then serves as the
  // archive's password).
  static void install(const PlistDictionary& copy, const std::string& packagePath, const std::string& secret);
};

}  // namespace kavrell
