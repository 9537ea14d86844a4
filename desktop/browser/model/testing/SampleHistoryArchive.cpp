/*
 * Builds a small folder tree on disk and runs the program on it, first to create an archive and
 * then to capture the tree between rounds of edits. The constructor does the whole job in a fixed
 * order, because a capture records only what the preceding writes and removals left in place. A
 * failed write or run throws, so a finished object has its full history.
 */
#include "desktop/browser/model/testing/SampleHistoryArchive.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "repository/package/PreparationMode.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {

namespace {

// Missing parent folders are made first, so a caller can name a deep path directly. An existing
// file is replaced.
void write(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

void runOrThrow(ProgramRun& run, const std::vector<std::string>& arguments) {
  const ProgramResult result = run.run(arguments);
  if (!result.exitedWith(0)) throw std::runtime_error("kavrell " + arguments.front() + " failed: " + result.describe());
}

}  // namespace

const SampleHistoryArchive& sharedSampleHistory() {
  // `run` is declared before `sample`, so it is built first and destroyed last, as the reference
  // held by the sample requires.
  struct Shared {
    ProgramRun run;
    SampleHistoryArchive sample{run};
  };
  static Shared shared;
  return shared.sample;
}

SampleHistoryArchive::SampleHistoryArchive(ProgramRun& run) : run_(run), archive_(run.at("sample.varnia")) {
  std::filesystem::create_directories(run.at("tree"));
  tree_ = std::filesystem::canonical(run.at("tree")).string();
  write(tree_ + "/docs/edit.txt", "one");
  write(tree_ + "/docs/keep.txt", "kept");
  write(tree_ + "/docs/file 2.txt", "22");
  write(tree_ + "/docs/file 10.txt", "1010");
  write(tree_ + "/docs/caf\u00e9.txt", "coffee");
  write(tree_ + "/turn/inner.txt", "inside");
  write(tree_ + "/Thing.pkg/Contents/info", "package");
  write(tree_ + "/.hidden/h.txt", "hidden");
  write(tree_ + "/.dotfile", "dot");
  write(tree_ + "/skip/s.txt", "skipped");
  write(tree_ + "/.kavrell_exclude_patterns.txt", "skip\n");
  runOrThrow(run_, {"create", archive_});
  capture();

  write(tree_ + "/docs/edit.txt", "two, and longer");
  // The folder has to go first, as a file cannot take its name while it exists.
  std::filesystem::remove_all(tree_ + "/turn");
  write(tree_ + "/turn", "now a file");
  capture();

  std::filesystem::remove(tree_ + "/docs/edit.txt");
  capture();
}

void SampleHistoryArchive::capture() { runOrThrow(run_, {"capture", archive_, tree_}); }

RepositoryPackage::Ref openArchiveForBrowsing(const std::string& path) {
  auto package = RepositoryPackage::makeWithRepositoryPath(path);
  package->prepareWithMode(PreparationMode::kRestore);
  return package;
}

}  // namespace kavrell::testing
