/*
 * Runs pathsToCapture over a table of drops and compares each answer with the expected paths or
 * refusal. Because it enters through pathsToCapture, one table covers both the gate (open archive,
 * offered types) and the parsing of the list.
 */
#include "desktop/app/model/RepositoryWindowDrop.h"

#include <gtest/gtest.h>

namespace kavrell {
namespace {

using Paths = std::optional<std::vector<std::string>>;

TEST(RepositoryWindowDrop, OnlyLocalFileURLsDroppedOnAnOpenArchiveAreCaptured) {
  const std::vector<std::string> uriList = {"text/uri-list", "text/plain"};
  struct Case {
    const char* name;
    bool open;
    std::vector<std::string> types;
    std::string data;
    Paths expected;
  };
  // The first case also fixes that %20 is decoded and that a folder's trailing slash is dropped.
  // The mixed list shows that one web address refuses the good file before it.
  const std::vector<Case> cases = {
      {"two files", true, uriList, "file:///home/a/x.txt\r\nfile:///home/a/My%20Folder/\r\n",
       std::vector<std::string>{"/home/a/x.txt", "/home/a/My Folder"}},
      {"localhost, comment, LF ends", true, uriList, "# dragged\nfile://localhost/srv/data\n",
       std::vector<std::string>{"/srv/data"}},
      {"archive closed", false, uriList, "file:///home/a/x.txt\r\n", std::nullopt},
      {"no URI list offered", true, {"text/plain"}, "file:///home/a/x.txt", std::nullopt},
      {"a web address among files", true, uriList, "file:///home/a/x.txt\r\nhttps://example.org/x\r\n", std::nullopt},
      {"a file of another host", true, uriList, "file://server/share/x\r\n", std::nullopt},
      {"a relative file URL", true, uriList, "file:x.txt\r\n", std::nullopt},
      {"an escaped NUL", true, uriList, "file:///home/a/x%00.txt\r\n", std::nullopt},
      {"an empty list", true, uriList, "", std::nullopt},
      {"only comments", true, uriList, "# nothing\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the running case in a failure message, since every case shares one EXPECT_EQ.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RepositoryWindowDrop::pathsToCapture(c.open, c.types, c.data), c.expected);
  }
}

}  // namespace
}  // namespace kavrell
