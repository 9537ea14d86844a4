// UnusedKeyNotice: tells the user that a password or key file given for an archive that
// is not encrypted is not used, so that nobody takes the archive for a protected one.
// The tool asks before the command runs; the command then goes on as it would without
// them.
//
// The question only reads the archive's security file: the command does not hold the
// archive yet, so a scribble copy that a writer may be making is left alone. Main thread
// of the tool.
#pragma once

#include <string>

namespace kavrell {

class UnusedKeyNotice {
 public:
  // Whether the archive package at the path is encrypted, or shows that it was (a
  // recovery key, a key file of its own): false only when its security file is missing
  // or says "not encrypted" and nothing else shows a key. Raises the security file's
  // "Security" exception when the file cannot be read.
  static bool archiveShowsEncryption(const std::string& packagePath);

  // Prints the notice on standard error ("* " and the text) and logs it at "Caution"
  // when something was given and the archive at the path is not encrypted. A security
  // file that cannot be read gives no notice: the command meets it and reports it.
  static void noteIfUnused(const std::string& packagePath, bool passwordGiven, bool keyFileGiven);
};

}  // namespace kavrell
