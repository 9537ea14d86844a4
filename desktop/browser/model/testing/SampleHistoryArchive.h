// SampleHistoryArchive: the small archive of three captures that the browser model's
// tests browse, made by the built `kavrell` from a tree in a ProgramRun's folder:
//   capture 1: docs/ (edit.txt, keep.txt, "file 2.txt", "file 10.txt", "café.txt"),
//              turn/ (a folder holding inner.txt), Thing.pkg/Contents/info (a folder
//              shaped as a package), the invisible .hidden/h.txt and .dotfile, and
//              skip/s.txt, which the folder's exclusion patterns exclude;
//   capture 2: docs/edit.txt edited (longer), turn turned into a file;
//   capture 3: docs/edit.txt deleted.
// Linux marks an item invisible by a name that begins with "." and excluded through the
// folder's .kavrell_exclude_patterns.txt; a capture on Linux never marks a folder as a
// package, so Thing.pkg is captured as a plain folder. Test support; one thread.
#pragma once

#include <memory>
#include <string>

#include "repository/package/RepositoryPackage.h"

namespace kavrell::testing {

class ProgramRun;

class SampleHistoryArchive {
 public:
  static constexpr int kLayers = 3;

  // Makes the tree and the archive in `run`'s folder; throws std::runtime_error when the
  // program fails. `run` must outlive the object.
  explicit SampleHistoryArchive(ProgramRun& run);

  ProgramRun& run() const { return run_; }
  // The archive's path.
  const std::string& archive() const { return archive_; }
  // The captured folder (its real path, as the captures recorded it).
  const std::string& tree() const { return tree_; }

 private:
  void capture();

  ProgramRun& run_;
  std::string archive_;
  std::string tree_;
};

// The sample archive that the tests of one process share: made on first use (the
// program's three captures take seconds), removed with its folder at exit.
const SampleHistoryArchive& sharedSampleHistory();

// Opens an archive for shared reading as the client does to browse it (the layer catalog
// must be registered first); throws the package's exception when it cannot.
RepositoryPackage::Ref openArchiveForBrowsing(const std::string& path);

}  // namespace kavrell::testing
