// keys check: each key file of the Keys folder with the kind of key it holds and whether
// it still fits its archive (found, encrypted, with this file's key); and the verb's
// argument rules through the built program.
#include "tool/KeysWrapper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "foundation/WBBookmarkPath.h"
#include "platform/PropertyList.h"
#include "platform/testing/TestSupport.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

// Archives and key files share one temporary folder. The Keys folder is not created by the
// fixture, which lets a test see the listing without it first.
class KeysWrapperTest : public ::testing::Test {
 protected:
  std::string keys() const { return folder_.at("Keys"); }

  // An archive folder holding only its security file.
  std::string makeArchive(const std::string& name, const std::optional<std::string>& uuid, bool encrypted) {
    // Without a UUID or encryption the matching entry is left out altogether rather than stored
    // empty or false. The "desc" text is what the listing prints after "type:".
    const std::string path = folder_.at(name);
    std::filesystem::create_directories(path);
    PlistDictionary security;
    if (uuid) security["UUID"] = *uuid;
    if (encrypted) security["encryption"] = PlistDictionary{{"data", true}, {"desc", std::string("AES-256")}};
    writePlist(path + "/security.plist", security);
    return path;
  }
  static void writePlist(const std::string& path, const PlistDictionary& value) {
    const PlistData bytes = dataFromPropertyList(PlistValue(value), PropertyListFormat::XML);
    ::kavrell::testing::writeFile(path, std::string(bytes.begin(), bytes.end()));
  }
  static PlistDictionary keyFile(const char* material, const std::optional<std::string>& uuid,
                                 const std::optional<std::string>& archive) {
    PlistDictionary info;
    // The material's name, "key" or "wrapped", selects the kind reported. Three arbitrary bytes
    // are enough because the check looks only at whether the entry is present; a null name leaves
    // it out.
    if (material) info[material] = PlistData{1, 2, 3};
    if (uuid) info["UUID"] = *uuid;
    if (archive) info["bookmark"] = WBBookmarkPath::makeWithPath(*archive)->data();
    return info;
  }
  std::string listing() {
    char* text = nullptr;
    size_t length = 0;
    FILE* out = ::open_memstream(&text, &length);
    KeysWrapper::checkKeysFolder(keys(), out);
    // The stream must be closed before text and length are used, since open_memstream settles them
    // only on a flush or close. The buffer belongs to the caller, so it is copied into the string
    // and then freed.
    std::fclose(out);
    std::string result(text, length);
    std::free(text);
    return result;
  }

  ::kavrell::testing::TemporaryFolder folder_;
};

TEST_F(KeysWrapperTest, EachKeyFileIsCheckedAgainstItsArchive) {
  // This must come before the Keys folder is created, as it covers the missing folder.
  EXPECT_EQ(listing(), "No encryption key files installed\n");

  std::filesystem::create_directories(keys());
  const std::string current = makeArchive("current.varnia", "U1", true);
  const std::string plain = makeArchive("plain.varnia", "U3", false);
  const std::string gone = makeArchive("gone.varnia", "U4", true);
  writePlist(keys() + "/a-current.plist", keyFile("key", "U1", current));
  // Points to the same archive as the first key file but carries U0 where the archive has U1, so
  // only the UUID comparison can tell them apart.
  writePlist(keys() + "/b-rekeyed.plist", keyFile("wrapped", "U0", current));
  writePlist(keys() + "/c-gone.plist", keyFile("key", "U4", gone));
  writePlist(keys() + "/d-plain.plist", keyFile("wrapped", "U3", plain));
  // With neither key material nor a bookmark, this file yields two problem lines; its U1 is not
  // compared because no archive is found.
  writePlist(keys() + "/e-empty.plist", keyFile(nullptr, "U1", std::nullopt));
  ::kavrell::testing::writeFile(keys() + "/f-broken.plist", "not a property list");
  ASSERT_EQ(::symlink((keys() + "/a-current.plist").c_str(), (keys() + "/g-link.plist").c_str()), 0);
  // The folder passes the name filter but is dropped for its file type, while notes.txt below is
  // dropped for its name. Neither appears in the expected text.
  std::filesystem::create_directories(keys() + "/h-folder.plist");
  ::kavrell::testing::writeFile(keys() + "/notes.txt", "ignored");
  // Removed only after c-gone.plist was written, so its bookmark was made from a folder that
  // existed and now leads nowhere.
  std::filesystem::remove_all(gone);

  // As root a link is not followed; anyone else reads the file it leads to.
  const std::string linked = ::geteuid() == 0 ? "  *** invalid file / unable to read\n"
                                              : "      plaintext key\n      archive: " + current + "\n      type: AES-256\n";
  // The full text is compared, so the order by name, the blank line before each entry and the
  // absence of the skipped entries are all checked along with the messages.
  const std::string expected =
      "Encryption key files folder is " + keys() + "\n" +
      "\na-current.plist:\n      plaintext key\n      archive: " + current + "\n      type: AES-256\n" +
      "\nb-rekeyed.plist:\n      password protected key\n      archive: " + current +
      "\n  *** archive uses a different encryption key; this may be a stale key\n" +
      "\nc-gone.plist:\n      plaintext key\n      archive: " + gone +
      "\n  *** archive could not be found; unable to check its encryption key reference\n" +
      "\nd-plain.plist:\n      password protected key\n      archive: " + plain +
      "\n  *** archive does not use encryption; this may be a stale key\n" +
      "\ne-empty.plist:\n  *** missing key data\n" +
      "  *** archive could not be found; unable to check its encryption key reference\n" +
      "\nf-broken.plist:\n  *** invalid file / unable to read\n" +
      "\ng-link.plist -> " + keys() + "/a-current.plist:\n" + linked;
  EXPECT_EQ(listing(), expected);
}

TEST(KavrellProgramKeysTest, TheSubVerbIsCheckInAnyCase) {
  ::kavrell::testing::ProgramRun run;
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string text;  // a part of standard output or error
  };
  // The first three rows fail with status 1 for a missing, an unknown and a surplus argument. The
  // last shows that upper case is accepted, and its text relies on the run's user having no Keys
  // folder.
  const std::vector<Case> cases = {
      {{"keys"}, 1, "Missing subcommand argument"},
      {{"keys", "list"}, 1, "Invalid argument 'list': Unrecognized subcommand. Valid subcommands are check"},
      {{"keys", "check", "extra"}, 1, "Invalid argument 'extra': Unexpected argument"},
      {{"keys", "CHECK"}, 0, "No encryption key files installed\n"},
  };
  for (const auto& c : cases) {
    // The bare "keys" row has a single element, so the index 1 is used only when a second word
    // exists.
    SCOPED_TRACE(c.arguments.size() > 1 ? c.arguments[1] : c.arguments[0]);
    const auto result = run.run(c.arguments);
    EXPECT_TRUE(result.exitedWith(c.status)) << result.describe();
    EXPECT_NE(result.all().find(c.text), std::string::npos) << result.describe();
  }
}

}  // namespace
}  // namespace kavrell
