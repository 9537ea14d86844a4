// EncryptCommand: the command "encrypt". Subcommand 0 encrypts every record and both
// name indexes of a plain archive with a new key (protected by the command's password,
// or kept as it is in the key file when there is none); subcommand 1 decrypts them and
// removes the key; subcommand 2 recovers a lost key from the archive's recovery copy
// with a passphrase and installs it under the command's password.
//
// Encrypting and decrypting re-encode the whole data file in one self-mending commit
// (ArchiveReencoder): a failure, a cancel or a kill leaves the archive as it was. Once
// the commit is promoted the archive is opened a second time and every extent the old
// encoding used is zeroed before the command reports success, so no record stays
// readable in the clear in free space. The volume must hold a second copy of the data
// plus 4 % of its capacity.
//
// Ownership and threads: like every command; the work runs on the command's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/RepositoryCommand.h"

namespace kavrell {

class CommandStatus;

class EncryptCommand : public RepositoryCommand {
 public:
  static constexpr const char* kCommandName = "encrypt";
  static constexpr const char* kClassName = "EncryptCommand";
  enum Subcommand : int { kEncrypt = 0, kDecrypt = 1, kRecoverKey = 2 };
  // The share of the volume's capacity that must stay free beside the copy of the data.
  static constexpr double kReservedCapacityShare = 0.04;

  struct Private {};
  explicit EncryptCommand(Private) {}
  static std::shared_ptr<EncryptCommand> make();
  static void registerInCommandTable();

  // ---- Protocol (EncryptCommandMessaging) ----
  // Raises "Syntax" for a value other than 0, 1 or 2.
  void setSubcommand(int subcommand);
  int subcommand() const;
  void setPassphrase(std::optional<std::string> passphrase);
  // "Encrypt", "Decrypt" or "Recover Encryption Key".
  std::string encryptVerb() const;

  // Whether the free space of a volume allows the re-encoding of a data file of that
  // length: what is left once the copy is made is at least 4 % of the capacity.
  static bool hasRoomForCopy(uint64_t dataLength, uint64_t available, uint64_t capacity,
                             double reservedShare = kReservedCapacityShare);
  // Tests run on machines whose disks may be nearly full: they lower the reserve so that
  // the free space of the test machine does not decide their outcome.
  static void setReservedCapacityShareForTesting(double share);

  // Encrypts the new, empty archive at the path (the create command's password or key
  // file) in one commit, as subcommand 0 does: with a key file path the key goes there
  // (an existing file is never replaced: "Security" "key file already exists").
  static void encryptNewArchive(const std::string& path, const std::string* password,
                                const std::optional<std::string>& keyFile, const std::shared_ptr<ProcessDelegate>& delegate);

  std::optional<std::string> commandName() const override { return std::string(kCommandName); }
  std::string functionalDescriptionBrief(bool brief) const override;
  bool supportsOperation(const std::string& operation) const override;
  uint64_t preparationMode() const override;
  void didMakeRepositoryPackage() override;
  void execute() override;

 private:
  bool transformingData() const { return subcommand() != kRecoverKey; }
  void prepare();
  void transformData();
  void zeroFreedSpace();
  void recoverKey();
  void checkFreeSpace();
  void refuseWrongDirection();
  void recordFailure(const std::exception& failure);

  mutable std::mutex valuesMutex_;
  int subcommand_ = kEncrypt;
  std::optional<std::string> passphrase_;
  std::shared_ptr<CommandStatus> encryptStatus_;
  bool archiveOpened_ = false;
  bool zeroing_ = false;  // the second open, after the commit
};

}  // namespace kavrell
