// The archives among the desktop's recently used documents: listed newest first, noted
// with this program's record, the list written atomically with every other program's
// entries kept, and a damaged list left alone.
#include "platform/RecentDocuments.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/FifoInPlace.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// 2026-01-02T03:04:05Z
const TimePoint kNow = TimePoint(seconds(1767323045));

// A list as another desktop program writes it: a text file, an archive and a web page.
const char* kOthersList = R"(<?xml version="1.0" encoding="UTF-8"?>
<xbel version="1.0"
      xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks"
      xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info"
>
  <bookmark href="file:///home/u/notes.txt" added="2025-12-01T10:00:00.123456Z" modified="2025-12-01T10:00:00.123456Z" visited="2025-12-01T10:00:00.123456Z">
    <info>
      <metadata owner="http://freedesktop.org">
        <mime:mime-type type="text/plain"/>
        <bookmark:applications>
          <bookmark:application name="Text Editor" exec="&apos;editor %u&apos;" modified="2025-12-01T10:00:00.123456Z" count="3"/>
        </bookmark:applications>
      </metadata>
    </info>
  </bookmark>
  <bookmark href="file:///home/u/Old%20Backups.varnia" added="2025-11-01T09:00:00Z" modified="2025-11-02T09:00:00Z" visited="2025-11-03T09:00:00Z">
    <info>
      <metadata owner="http://freedesktop.org">
        <mime:mime-type type="application/x-kavrell-archive"/>
        <bookmark:applications>
          <bookmark:application name="Files" exec="&apos;files %u&apos;" modified="2025-11-02T09:00:00Z" count="1"/>
        </bookmark:applications>
      </metadata>
    </info>
  </bookmark>
  <bookmark href="https://example.org/a.varnia" added="2025-12-05T00:00:00Z"/>
</xbel>
)";

// Gives each test its own folder, a list path inside it and a record of the reported lines.
class RecentDocumentsTest : public ::testing::Test {
 protected:
  // Each call makes a new object with a fixed clock, so what one call noted can reach the next
  // only through the file.
  RecentDocuments recents(TimePoint now = kNow) {
    return RecentDocuments(file_, [now] { return now; }, [this](const std::string& line) { lines_.push_back(line); });
  }

  // Declared before file_, whose initializer asks it for a path.
  testing::TemporaryFolder folder_;
  // The "data" folder does not exist at first, so a test that does not create it relies on
  // noteArchive to do so.
  std::string file_ = folder_.at("data/recently-used.xbel");
  std::vector<std::string> lines_;
};

// Compares the whole file, so it fixes attribute order, indentation and escaping as well as the
// values.
TEST_F(RecentDocumentsTest, AFirstNoteMakesTheListWithThisProgramsRecord) {
  // The missing list is empty but not an error: lines_ must still have nothing in it at the end.
  EXPECT_TRUE(recents().archives().empty());
  ASSERT_TRUE(recents().noteArchive("/home/u/My Archive.varnia"));
  EXPECT_EQ(testing::readFile(file_),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<xbel version=\"1.0\" xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\" "
            "xmlns:mime=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
            "  <bookmark href=\"file:///home/u/My%20Archive.varnia\" added=\"2026-01-02T03:04:05.000000Z\" "
            "modified=\"2026-01-02T03:04:05.000000Z\" visited=\"2026-01-02T03:04:05.000000Z\">\n"
            "    <info>\n"
            "      <metadata owner=\"http://freedesktop.org\">\n"
            "        <mime:mime-type type=\"application/x-kavrell-archive\"/>\n"
            "        <bookmark:applications>\n"
            "          <bookmark:application name=\"kavrell-client\" exec=\"&apos;kavrell-client %u&apos;\" "
            "modified=\"2026-01-02T03:04:05.000000Z\" count=\"1\"/>\n"
            "        </bookmark:applications>\n"
            "      </metadata>\n"
            "    </info>\n"
            "  </bookmark>\n"
            "</xbel>\n");
  EXPECT_EQ(recents().archives(), (std::vector<RecentDocument>{{"/home/u/My Archive.varnia", kNow}}));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(RecentDocumentsTest, OtherProgramsEntriesAreKeptAndArchivesListNewestFirst) {
  std::filesystem::create_directories(folder_.at("data"));
  testing::writeFile(file_, kOthersList);
  // The archive's time is its visited one, 2025-11-03T09:00:00Z, the newest of its three. The text
  // file and the https address are left out.
  EXPECT_EQ(recents().archives(),
            (std::vector<RecentDocument>{{"/home/u/Old Backups.varnia", TimePoint(seconds(1762160400))}}));

  ASSERT_TRUE(recents().noteArchive("/srv/b.varnia"));
  const std::string written = testing::readFile(file_);
  // The text file's entry, byte for byte.
  const std::string others = kOthersList;
  // Cuts out everything from the text file's bookmark up to the next one, so indentation and the
  // escaped apostrophes are compared too. The root tag is not part of this, since its attributes
  // are written on one line.
  const size_t from = others.find("  <bookmark href=\"file:///home/u/notes.txt\"");
  const size_t to = others.find("  <bookmark href=\"file:///home/u/Old");
  EXPECT_NE(written.find(others.substr(from, to - from)), std::string::npos) << written;
  EXPECT_NE(written.find("<bookmark href=\"https://example.org/a.varnia\" added=\"2025-12-05T00:00:00Z\"/>"),
            std::string::npos);
  // The new entry stands last in the file but comes first here, because its time is the newer.
  EXPECT_EQ(recents().archives(), (std::vector<RecentDocument>{{"/srv/b.varnia", kNow},
                                                               {"/home/u/Old Backups.varnia",
                                                                TimePoint(seconds(1762160400))}}));
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.at("data")), {}), 1);
}

// Notes one archive twice, 60 seconds apart, starting from an entry that another program made.
TEST_F(RecentDocumentsTest, NotingAnArchiveAgainRefreshesItsEntry) {
  std::filesystem::create_directories(folder_.at("data"));
  testing::writeFile(file_, kOthersList);
  const TimePoint later = kNow + seconds(60);
  ASSERT_TRUE(recents().noteArchive("/home/u/Old Backups.varnia"));
  ASSERT_TRUE(recents(later).noteArchive("/home/u/Old Backups.varnia"));
  const std::string written = testing::readFile(file_);
  // The added time is still the other program's, while modified and visited show the second note:
  // 03:04:05 plus 60 seconds. The "%20" in the address was matched with the blank in the path.
  EXPECT_NE(written.find("<bookmark href=\"file:///home/u/Old%20Backups.varnia\" added=\"2025-11-01T09:00:00Z\" "
                         "modified=\"2026-01-02T03:05:05.000000Z\" visited=\"2026-01-02T03:05:05.000000Z\">"),
            std::string::npos)
      << written;
  // The record of the other application in the same bookmark keeps its own time and count.
  EXPECT_NE(written.find("name=\"Files\" exec=\"&apos;files %u&apos;\" modified=\"2025-11-02T09:00:00Z\" count=\"1\""),
            std::string::npos);
  // The first note creates this program's record with count 1, and the second raises it to 2.
  EXPECT_NE(written.find("name=\"kavrell-client\" exec=\"&apos;kavrell-client %u&apos;\" "
                         "modified=\"2026-01-02T03:05:05.000000Z\" count=\"2\""),
            std::string::npos);
  // A single entry shows that neither note added a second bookmark for the path.
  EXPECT_EQ(recents().archives(), (std::vector<RecentDocument>{{"/home/u/Old Backups.varnia", later}}));
}

TEST_F(RecentDocumentsTest, ADamagedListIsIgnoredAndNeverWrittenOver) {
  std::filesystem::create_directories(folder_.at("data"));
  // In turn: no XML, a root that is never closed, another root element, a document type with
  // nested entities, and a second root after the first. All but the first contain something a
  // lenient reader might accept.
  const char* damaged[] = {
      "not xml at all",
      "<xbel><bookmark href=\"file:///a.varnia\">",
      "<other><bookmark href=\"file:///a.varnia\"/></other>",
      "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]><xbel>&b;</xbel>",
      "<xbel><bookmark href=\"file:///a.varnia\"/></xbel><xbel/>",
  };
  for (const char* text : damaged) {
    testing::writeFile(file_, text);
    lines_.clear();
    EXPECT_TRUE(recents().archives().empty()) << text;
    EXPECT_FALSE(recents().noteArchive("/a.varnia")) << text;
    // Follows the attempt to note, which must leave the bytes as they were.
    EXPECT_EQ(testing::readFile(file_), text);
    // One line comes from archives and one from noteArchive; clearing lines_ in each round keeps
    // the count per text.
    ASSERT_EQ(lines_.size(), 2u) << text;
    EXPECT_NE(lines_[0].find("recent documents damaged, ignored: " + file_), std::string::npos) << lines_[0];
  }
}

// A plain open of a FIFO for reading waits until something opens it for writing, so both calls
// must turn it down without waiting.
TEST_F(RecentDocumentsTest, AListThatIsNotAFileIsIgnoredAtOnce) {
  std::filesystem::create_directories(folder_.at("data"));
  const testing::FifoInPlace fifo(file_);
  EXPECT_TRUE(fifo.finishesAtOnce([&] {
    EXPECT_TRUE(recents().archives().empty());
    EXPECT_FALSE(recents().noteArchive("/a.varnia"));
  }));
  ASSERT_FALSE(lines_.empty());
  EXPECT_NE(lines_[0].find("recent documents unreadable, ignored: " + file_ + ": not a regular file"), std::string::npos)
      << lines_[0];
  // A rename over the path would have replaced the FIFO with a regular file.
  EXPECT_TRUE(std::filesystem::is_fifo(file_));
}

TEST_F(RecentDocumentsTest, OnlyAbsoluteArchivePathsAreNoted) {
  // These fail in turn for the missing leading slash, the other extension, a name that is nothing
  // but the extension, and being too short.
  for (const char* path : {"relative.varnia", "/home/u/notes.txt", "/home/u/.varnia", ""}) {
    EXPECT_FALSE(recents().noteArchive(path)) << path;
  }
  // Paths are checked before the list is read or any folder is made, so a refusal leaves no file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(file_));
  // One report for each of the four paths.
  EXPECT_EQ(lines_.size(), 4u);
}

TEST(RecentDocumentAddressTest, PathsAndFileAddressesRoundTrip) {
  // Covers blanks, a literal percent sign, characters with a meaning in addresses or XML, and
  // multi-byte UTF-8. The bare "/" works because these two functions do not ask for an archive
  // path.
  for (const char* path : {"/a b/c.varnia", "/100%/x#y?.varnia", "/Grüße/ä.varnia", "/a\"<&>'.varnia", "/"}) {
    const std::string uri = RecentDocuments::fileURI(path);
    EXPECT_EQ(uri.find_first_of(" #?\"<&>'"), std::string::npos) << uri;
    EXPECT_EQ(RecentDocuments::pathOfFileURI(uri), path) << uri;
  }
  // The last letter is two bytes in UTF-8, and each is encoded by itself.
  EXPECT_EQ(RecentDocuments::fileURI("/a b/ä"), "file:///a%20b/%C3%A4");
  // Lowercase hex digits and the host name localhost are accepted in reading, although fileURI
  // writes neither.
  EXPECT_EQ(RecentDocuments::pathOfFileURI("file://localhost/x/y%2dz"), "/x/y-z");
  // Another scheme, a remote host, a cut-off escape, digits that are not hex, an encoded NUL, an
  // address without slashes, and a bare path.
  for (const char* uri : {"http://host/a.varnia", "file://host/a.varnia", "file:///a%2", "file:///a%zz",
                          "file:///a%00b", "file:a.varnia", "/a.varnia"}) {
    EXPECT_EQ(RecentDocuments::pathOfFileURI(uri), std::nullopt) << uri;
  }
}

// Bad times are skipped one by one: "yesterday" does not spoil the visited time of the same entry,
// and month 13 leaves its entry without any.
TEST(RecentDocumentsParseTest, EntriesWithoutTimesOrWithBadOnesGoLast) {
  const auto parsed = RecentDocuments::parse(
      "<xbel><bookmark href=\"file:///a.varnia\"/>"
      "<bookmark href=\"file:///b.varnia\" added=\"2020-01-01T00:00:00Z\"/>"
      "<bookmark href=\"file:///c.varnia\" added=\"yesterday\" visited=\"2021-01-01T00:00:00.5Z\"/>"
      "<bookmark href=\"file:///d.varnia\" added=\"2022-13-01T00:00:00Z\"/>"
      "<bookmark href=\"file:///e.Varnia\" added=\"2023-01-01T00:00:00Z\"/></xbel>");
  ASSERT_EQ(parsed.damage, "");
  std::vector<std::string> paths;
  for (const auto& archive : parsed.archives) paths.push_back(archive.path);
  // The dated entries come first, 2021 before 2020. The other two both count as the epoch and keep
  // their order in the list, and ".Varnia" is left out because case matters.
  EXPECT_EQ(paths, (std::vector<std::string>{"/c.varnia", "/b.varnia", "/a.varnia", "/d.varnia"}));
  // The fraction ".5" is read as 500 milliseconds on top of 2021-01-01T00:00:00Z.
  EXPECT_EQ(parsed.archives[0].noted, TimePoint(seconds(1609459200)) + std::chrono::milliseconds(500));
}

TEST(RecentDocumentsDefaultTest, TheListLiesInTheUsersDataFolder) {
  // Set before either call, since both work the path out from the environment when they run.
  testing::ScopedEnvironment data("XDG_DATA_HOME", std::string("/data/home"));
  EXPECT_EQ(RecentDocuments::defaultFilePath(), "/data/home/recently-used.xbel");
  // The default constructor must arrive at the same path as the static function.
  EXPECT_EQ(RecentDocuments().filePath(), "/data/home/recently-used.xbel");
}

}  // namespace
}  // namespace kavrell
