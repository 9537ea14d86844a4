// KeysWrapper: the verb "keys". Its one sub-verb, check, lists the archive key files of
// the user's Keys folder and tells for each whether it still fits its archive: the kind
// of key it holds, the archive its bookmark finds, and whether that archive is still
// encrypted with the key of this file. Problems are reported in the listing; the exit
// status stays 0. It runs no command. Main thread only.
#pragma once

#include <cstdio>
#include <string>

#include "tool/ToolWrapper.h"

namespace kavrell {

class KeysWrapper : public ToolWrapper {
 public:
  static constexpr const char* kCheck = "check";

  explicit KeysWrapper(const ToolVerbProfile& profile);

  // The sub-verb, lower-cased; any but "check" is refused.
  void parseRequiredArguments(int argc, char** argv) override;
  std::string wholeCommand() const override { return primaryCommand() + " " + subverb_; }
  void doIt() override;

  // The listing of the folder's key files (the ".plist" entries, by name) to out.
  static void checkKeysFolder(const std::string& folder, FILE* out);
  // One entry of the folder.
  static void checkKeyFile(const std::string& folder, const std::string& name, FILE* out);

 private:
  std::string subverb_;
};

}  // namespace kavrell
