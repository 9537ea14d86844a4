/*
 * Checks openVerified with a table of cases, each making at most one change to a freshly installed
 * engine, so that a refusal points at one rule. A second test checks digestOf alone against a
 * known digest. The table needs root, since it gives files to another user and expects root-owned
 * ones to pass.
 */
#include "ipc/EngineCopyVerifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "ipc/PrivilegedPaths.h"
#include "ipc/testing/PrivilegedRoot.h"

namespace kavrell {
namespace {

// Any number but 0 would serve, as the verifier only asks whether root is the owner.
constexpr uid_t kNobody = 65534;

using testing::PrivilegedRoot;

void flipLastByte(const std::string& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(-1, std::ios::end);
  char byte = 0;
  file.get(byte);
  // Reading moved the position past the last byte, and a file stream needs a seek between a read
  // and a write in any case.
  file.seekp(-1, std::ios::end);
  // XOR with 1 changes any byte and keeps the length, so only the digest can tell the difference.
  file.put(char(byte ^ 1));
}

// Cuts the last name: /a/b/c gives /a/b, and applied twice /a.
std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

TEST(EngineCopyVerifierTest, OnlyAnIntactRootOwnedCopyInSafeFoldersPasses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* what;
    std::function<void(const PrivilegedRoot&)> change;
    bool valid;
  };
  const std::string engine = "/opt/kavrell/libexec/kavrell";
  // The modes are picked to break one rule each: 0757 and 0775 keep the owner's execute bit and
  // add one write bit, while 0644 only takes execute away.
  const Case cases[] = {
      {"intact", [](const PrivilegedRoot&) {}, true},
      {"one byte changed", [](const PrivilegedRoot&) { flipLastByte(engineCopyPath()); }, false},
      {"copy writable by others", [](const PrivilegedRoot&) { ::chmod(engineCopyPath().c_str(), 0757); }, false},
      {"copy writable by its group", [](const PrivilegedRoot&) { ::chmod(engineCopyPath().c_str(), 0775); }, false},
      {"copy not executable", [](const PrivilegedRoot&) { ::chmod(engineCopyPath().c_str(), 0644); }, false},
      {"copy user-owned", [](const PrivilegedRoot&) { (void)!::chown(engineCopyPath().c_str(), kNobody, 0); }, false},
      {"folder above writable by others",
       [](const PrivilegedRoot&) { ::chmod(parentOf(parentOf(engineCopyPath())).c_str(), 0777); }, false},
      {"folder above sticky and writable by all",
       [](const PrivilegedRoot&) { ::chmod(parentOf(parentOf(engineCopyPath())).c_str(), 01777); }, true},
      {"folder above user-owned",
       [](const PrivilegedRoot&) { (void)!::chown(parentOf(engineCopyPath()).c_str(), kNobody, 0); }, false},
      {"local root user-owned", [](const PrivilegedRoot& root) { (void)!::chown(root.path().c_str(), kNobody, 0); },
       false},
      {"copy is a link to a valid program",
       [](const PrivilegedRoot& root) {
         // A rename keeps owner, mode and bytes, so the link itself is the only thing left to
         // refuse.
         const std::string real = root.path() + "/real";
         std::filesystem::rename(engineCopyPath(), real);
         std::filesystem::create_symlink(real, engineCopyPath());
       },
       false},
      {"folder on the way is a link",
       [](const PrivilegedRoot& root) {
         // The engine can still be reached through the link by an ordinary open; the refusal has
         // to come from O_NOFOLLOW on a folder in the middle of the path.
         std::filesystem::rename(root.path() + "/opt", root.path() + "/opt-real");
         std::filesystem::create_directory_symlink(root.path() + "/opt-real", root.path() + "/opt");
       },
       false},
      {"digest in upper case",
       [](const PrivilegedRoot&) {
         std::ifstream in(engineDigestPath());
         std::string line;
         std::getline(in, line);
         for (char& c : line) c = char(std::toupper(static_cast<unsigned char>(c)));
         // getline dropped the newline, so it is put back here to leave letter case as the only
         // difference.
         PrivilegedRoot::writeDigest(line + "\n");
       },
       false},
      {"digest without its newline",
       [](const PrivilegedRoot&) {
         std::ifstream in(engineDigestPath());
         std::string line;
         std::getline(in, line);
         // Writes 64 bytes where 65 are expected.
         PrivilegedRoot::writeDigest(line);
       },
       false},
      {"digest file missing", [](const PrivilegedRoot&) { std::filesystem::remove(engineDigestPath()); }, false},
      {"digest file user-owned", [](const PrivilegedRoot&) { (void)!::chown(engineDigestPath().c_str(), kNobody, 0); },
       false},
      {"digest of another file kept",
       [](const PrivilegedRoot&) { PrivilegedRoot::keepDigestOf("/bin/true"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new root for each case keeps one change from reaching the next. The change comes after the
    // install, and the verifier is built last because its default constructor asks for the paths
    // at that moment.
    PrivilegedRoot root;
    root.installEngine("/usr/bin/env");
    c.change(root);
    std::string failure;
    auto opened = EngineCopyVerifier().openVerified(&failure);
    EXPECT_EQ(opened.has_value(), c.valid) << failure;
    if (!c.valid) {
      // A refusal must also say why.
      EXPECT_FALSE(failure.empty());
    }
  }
}

TEST(EngineCopyVerifierTest, TheDigestIsTheSha256OfTheBytes) {
  PrivilegedRoot root;
  const std::string file = root.path() + "/abc";
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // it is opened for reading.
  std::ofstream(file) << "abc";
  OwnedDescriptor fd(::open(file.c_str(), O_RDONLY));
  // The well-known SHA-256 test value for "abc".
  EXPECT_EQ(EngineCopyVerifier::digestOf(fd.get()),
            std::string("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

}  // namespace
}  // namespace kavrell
