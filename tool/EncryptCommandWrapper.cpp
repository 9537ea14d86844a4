/*
 * Takes the recovery passphrase from the command line or standard input, gives it to the encrypt
 * command during option parsing, and notes that it did. Setup relies on that note to refuse a run
 * without one, and selects key recovery after the base setup.
 */
#include "tool/EncryptCommandWrapper.h"

#include <algorithm>

#include "commands/EncryptCommand.h"
#include "foundation/KLException.h"

namespace kavrell {

namespace {

std::string withoutLineEnds(std::string text) {
  const char* lineEnds = "\r\n";
  const size_t first = text.find_first_not_of(lineEnds);
  // Text made only of line ends becomes empty. Otherwise just the ends are trimmed: "\r\na b\n"
  // gives "a b", and spaces or inner line breaks stay.
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(lineEnds);
  return text.substr(first, last - first + 1);
}

EncryptCommand& encryptCommand(CommandMessaging& command) {
  auto* encrypt = dynamic_cast<EncryptCommand*>(&command);
  if (!encrypt) throw KLException(KLException::Bug, "the recoverkey verb runs another command");
  return *encrypt;
}

}  // namespace

EncryptCommandWrapper::EncryptCommandWrapper(const ToolVerbProfile& profile) : RepositoryCommandWrapper(profile) {}

const ToolOptionTable& EncryptCommandWrapper::argsDef() {
  static const ToolOptionTable table = {
      {0, "passphrase", true, 0, toolOption(&EncryptCommandWrapper::passphraseOption)},
  };
  return table;
}

void EncryptCommandWrapper::passphraseOption(const std::string& text) {
  std::string passphrase =
      withoutLineEnds(readArgumentOrStdIn(text, kPassphraseMaxLength, "passphrase", "--passphrase"));
  // Checked after trimming, so a bare line end from standard input counts as empty too.
  if (passphrase.empty())
    invalidArgument(std::string("--passphrase"), "empty passphrase; passphrase must contain at least one character");
  performOnCommand([&passphrase](CommandMessaging& command) { encryptCommand(command).setPassphrase(passphrase); });
  // Must follow the handover, since the block refers to this same string.
  std::fill(passphrase.begin(), passphrase.end(), '\0');
  passphraseSet_ = true;
}

void EncryptCommandWrapper::setup() {
  if (!passphraseSet_) invalidArgument(std::nullopt, "--passphrase required");
  RepositoryCommandWrapper::setup();
  performOnCommand([](CommandMessaging& command) { encryptCommand(command).setSubcommand(EncryptCommand::kRecoverKey); });
}

}  // namespace kavrell
