/*
 * Checks path objects from both sides: the WBPathStrings tests work mainly on path text and object
 * identity, while the WBPathFiles tests act on real items, each inside a TemporaryFolder of its
 * own. Steps within a test often build on the items left by earlier steps, so their order matters.
 * Where a refusal is expected, the call is usually followed by ADD_FAILURE inside a try block, and
 * the handler then compares the reason, the errno value and what is left on disk. The two helpers
 * and the list of odd names at the top serve several tests.
 */
#include "foundation/WBPath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "platform/BulkAttributes.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

// Uses lstat, so a symbolic link counts as present even when its target is gone; stat would miss a
// dangling link left behind by a delete or a failed copy. Any lstat failure reads as absent.
bool lexists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Answers "" when the key is absent or its value is not text, so a missing detail shows up as a
// failed comparison instead of a null dereference.
std::string detailText(const KLException& e, const std::string& key) {
  auto found = e.details().find(key);
  return found != e.details().end() && found->second.string() ? *found->second.string() : std::string();
}

// Names that must survive every form unchanged.
std::vector<std::string> oddNames() {
  // The first entry is also taken by index in DeleteAndTouch, and CopyTreeWithOddNames opens
  // "new\nline" by its literal text, so keep both when editing the list. Each entry must be usable
  // as a single file name: no slash, no zero byte, and at most 255 bytes, the usual Linux limit
  // that the fourth entry reaches exactly.
  return {
      std::string("bad\xff\xfe-utf8"),
      "new\nline",
      "-leading-dash",
      std::string(255, 'L'),
      "caf\xc3\xa9",         // NFC
      "cafe\xcc\x81",        // NFD of the same text
      "sp ace%25?#",
  };
}

TEST(WBPathStrings, JoinAndBasename) {
  struct Case {
    const char* parent;
    const char* name;
    const char* joined;
  } cases[] = {{"/", "x", "/x"}, {"", "x", "/x"}, {"/a", "x", "/a/x"}, {"/a/", "x", "/a/x"}};
  for (const auto& c : cases) EXPECT_EQ(WBNewCPath(c.parent, c.name), c.joined) << c.parent;

  struct Base {
    const char* path;
    const char* name;
  } bases[] = {{"/a/b", "b"}, {"/a/b/", "b"}, {"/", "/"}, {"name", "name"}, {"/a", "a"}};
  for (const auto& b : bases) EXPECT_EQ(WBDupBasename(b.path), b.name) << b.path;
}

// A base matches only at a component boundary: "/a/bc" starts with the text "/a/b" but is not
// below it, so the whole path comes back. Equal paths give "", and a base longer than the path
// also gives the path unchanged.
TEST(WBPathStrings, PathRelativeToPath) {
  struct Case {
    const char* path;
    const char* base;
    const char* relative;
  } cases[] = {
      {"/a/b/c", "/a/b", "c"},   {"/a/b/c", "/a/b/", "c"}, {"/a/b/c", "/", "a/b/c"},
      {"/a/bc", "/a/b", "/a/bc"}, {"/a/b", "/a/b", ""},     {"/a", "/a/b", "/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WBPath::pathWithPath(c.path)->pathRelativeToPath(*WBPath::pathWithPath(c.base)), c.relative)
        << c.path << " to " << c.base;
  }
}

TEST(WBPathStrings, RelativeCreation) {
  TemporaryFolder dir("wbpath");
  mkdir(dir.at("sub").c_str(), 0755);
  auto base = WBPath::pathWithPath(dir.at("sub"));
  // Compares pointers: an empty text must answer the base object itself, not an equal copy.
  EXPECT_EQ(WBPath::pathWithCPath("", base), base);
  EXPECT_EQ(base->relativePath("").get(), base.get());
  EXPECT_EQ(WBPath::pathWithCPath("/etc/x", base)->cPath(), "/etc/x");
  EXPECT_EQ(WBPath::pathWithCPath("x/y", base)->cPath(), dir.at("sub/x/y"));
  // "." paths resolve when they exist, and stay joined when they do not.
  std::string realDir = WBPath::realPath(dir.path())->cPath();
  // The expected value is the resolved folder because realpath also resolves any links in the
  // temporary folder's own path, which dir.path() may still contain.
  EXPECT_EQ(WBPath::pathWithCPath("..", base)->cPath(), realDir);
  // realpath fails for the missing item, so the joined text is kept as it is, including the "./"
  // in the middle.
  EXPECT_EQ(WBPath::pathWithCPath("./missing", base)->cPath(), dir.at("sub/./missing"));
}

TEST(WBPathStrings, SubPathJoinsAndCopies) {
  auto parent = WBPath::pathWithPath("/a/b");
  auto sub = WBSubPath::subPath("c", parent);
  EXPECT_EQ(sub->cPath(), "/a/b/c");
  EXPECT_EQ(sub->parent(), parent);
  // The cast shows that copy() keeps the dynamic class; a plain WBPath with the same text would
  // give null here and stop the test.
  auto copy = std::dynamic_pointer_cast<WBSubPath>(sub->copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->parentPath(), parent);
  EXPECT_TRUE(copy->isEqual(*sub));
  EXPECT_EQ(WBPath::pathWithPath("/")->parent()->cPath(), "/");
  EXPECT_EQ(WBPath::pathWithPath("/a")->parent()->cPath(), "/");
  EXPECT_EQ(WBPath::pathWithPath("/a/b.tar.gz")->extension(), "gz");
  // The only "." starts the name, so it marks a hidden file and not an extension.
  EXPECT_EQ(WBPath::pathWithPath("/a/.profile")->extension(), "");
}

TEST(WBPathStrings, OddNamesRoundTripThroughUrlAndCoding) {
  for (const auto& name : oddNames()) {
    auto path = WBPath::pathWithPath("/x/" + name);
    // The name holding "%25" shows why the percent sign itself must be escaped: it becomes "%2525"
    // in the URL, and decoding once gives "%25" back. Left unescaped, it would decode to a bare
    // "%". The "?" and "#" must be escaped too, or they would end the path part of the URL.
    auto fromURL = WBPath::pathWithURL(path->url());
    ASSERT_TRUE(fromURL) << path->url();
    EXPECT_EQ(fromURL->cPath(), path->cPath());
    EXPECT_EQ(WBPath::decode(path->encode())->cPath(), path->cPath());
    EXPECT_EQ(path->name(), name);
    EXPECT_EQ(path->displayName(), name);
  }
  // Decomposed and composed forms are different paths byte for byte.
  EXPECT_FALSE(WBPath::pathWithPath("/caf\xc3\xa9")->isEqual(*WBPath::pathWithPath("/cafe\xcc\x81")));
}

TEST(WBPathStrings, DamagedCodingIsRefused) {
  std::vector<PlistDictionary> damaged = {
      {},
      {{"path", PlistValue("/text-not-data")}},
      {{"path", PlistValue(PlistData{'/', 'a'})}},            // no terminating zero
      {{"path", PlistValue(PlistData{'/', 0, 'a', 0})}},      // zero inside
      {{"path", PlistValue(PlistData{})}},
  };
  // Each entry must be refused with a KLException named "Data"; an exception of another type would
  // leave the handler unmatched and fail the test.
  for (const auto& coded : damaged) {
    try {
      WBPath::decode(coded);
      ADD_FAILURE() << "decoded damaged path";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), "Data");
    }
  }
}

TEST(WBPathStrings, ArrayFromPathsOrURLsSkipsOtherValues) {
  // Two of the four elements drop out: the number is not text, and the last URL names a host, so
  // it yields no path object. The result therefore has two entries, still in input order, with
  // "%20" decoded to a space.
  PlistArray items = {PlistValue("/a"), PlistValue(5), PlistValue("file:///b%20c"), PlistValue("file://host-x/y")};
  auto paths = WBPath::arrayFromPathsOrURLs(items);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0]->cPath(), "/a");
  EXPECT_EQ(paths[1]->cPath(), "/b c");
}

TEST(WBPathFiles, ContainsPath) {
  TemporaryFolder dir("wbpath");
  mkdir(dir.at("a").c_str(), 0755);
  mkdir(dir.at("a/b").c_str(), 0755);
  mkdir(dir.at("ab").c_str(), 0755);
  auto a = WBPath::pathWithPath(dir.at("a"));
  EXPECT_TRUE(a->containsPath(*WBPath::pathWithPath(dir.at("a/b"))));
  EXPECT_TRUE(a->containsPath(*a));
  // "ab" begins with the same text as "a" but is a sibling, so comparing plain string prefixes
  // would give the wrong answer.
  EXPECT_FALSE(a->containsPath(*WBPath::pathWithPath(dir.at("ab"))));
  EXPECT_FALSE(WBPath::pathWithPath(dir.at("a/b"))->containsPath(*a));

  // The last check needs "/proc" to be a separate file system, which the device numbers reveal.
  // When either lookup fails or the devices match, there is nothing to test and the case is
  // skipped.
  ItemAttributes root, proc;
  if (statItem(AT_FDCWD, "/", root) != 0 || statItem(AT_FDCWD, "/proc", proc) != 0 || root.device == proc.device) {
    GTEST_SKIP() << "no second file system at /proc";
  }
  // By text "/proc" lies below "/", yet a folder does not contain items on another file system.
  EXPECT_FALSE(WBPath::pathWithPath("/")->containsPath(*WBPath::pathWithPath("/proc")));
}

TEST(WBPathFiles, ResolutionAndTemporaryNames) {
  TemporaryFolder dir("wbpath");
  writeFile(dir.at("target"), "x");
  symlink(dir.at("target").c_str(), dir.at("link").c_str());
  // The expected text is itself resolved, since the temporary folder may be reached through a
  // link.
  std::string realTarget = WBPath::realPath(dir.at("target"))->cPath();
  EXPECT_EQ(WBPath::pathWithPath(dir.at("link"))->real()->cPath(), realTarget);
  EXPECT_EQ(WBPath::pathWithPath(dir.at("link"))->hardenedReal()->cPath(), realTarget);
  auto missing = WBPath::pathWithPath(dir.at("missing"));
  // Pointer equality: when resolution fails, the same object is answered instead of null or an
  // exception.
  EXPECT_EQ(missing->real(), missing);
  EXPECT_EQ(missing->hardenedReal(), missing);

  auto temp = WBPath::tempPathWithPrefix("pre", "ext");
  EXPECT_TRUE(hexNamed(temp->name(), "pre-", ".ext")) << temp->name();
  EXPECT_EQ(temp->parent()->cPath(), WBPath::tempPath()->cPath());
  EXPECT_FALSE(lexists(temp->cPath()));
  // Zero is a valid answer, meaning no recommendation or a failed call, so only a negative value
  // is wrong.
  EXPECT_GE(WBPath::pathWithPath(dir.path())->minTransferSize(), 0);
}

TEST(WBPathFiles, MoveWithinFolderAndOverwrite) {
  TemporaryFolder dir("wbpath");
  writeFile(dir.at("a"), "A");
  writeFile(dir.at("b"), "B");
  auto a = WBPath::pathWithPath(dir.at("a"));
  auto moved = a->moveTo("renamed", false);  // no slash: inside the item's own folder
  EXPECT_EQ(moved->cPath(), dir.at("renamed"));
  EXPECT_EQ(a->cPath(), dir.at("a"));  // the old object keeps naming the old place
  EXPECT_EQ(readFile(dir.at("renamed")), "A");

  // Without overwriting, an existing target is refused and nothing changes.
  try {
    moved->moveTo(dir.at("b"), false);
    ADD_FAILURE() << "moved onto an existing item";
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "cannot move item");
    EXPECT_EQ(posixErr(e), EEXIST);
    EXPECT_EQ(detailText(e, "target"), dir.at("b"));
  }
  EXPECT_EQ(readFile(dir.at("b")), "B");
  EXPECT_EQ(readFile(dir.at("renamed")), "A");

  // With no directory given, the item's own folder is used, so "renamed" replaces "b" beside it.
  auto over = moved->moveToDirectory(std::nullopt, std::string("b"), true);
  EXPECT_EQ(over->cPath(), dir.at("b"));
  EXPECT_EQ(readFile(dir.at("b")), "A");
  EXPECT_FALSE(lexists(dir.at("renamed")));

  try {
    // Overwriting selects the other failure reason, "cannot rename filesystem object". The "to"
    // detail holds the full standardised target although only "x" was passed.
    WBPath::pathWithPath(dir.at("gone"))->moveTo("x", true);
    ADD_FAILURE();
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "cannot rename filesystem object");
    EXPECT_EQ(detailText(e, "to"), dir.at("x"));
    EXPECT_EQ(posixErr(e), ENOENT);
  }
}

TEST(WBPathFiles, CopyTreeWithOddNames) {
  TemporaryFolder dir("wbpath");
  std::string src = dir.at("src");
  mkdir(src.c_str(), 0750);
  mkdir((src + "/deep").c_str(), 0700);
  for (const auto& name : oddNames()) writeFile(src + "/" + name, "content of " + name);
  writeFile(src + "/deep/file", std::string(3 << 20, 'z'));  // larger than one copy buffer
  // The link text is relative, so the copy must carry the text over unchanged; the check on
  // "deep/file" below would fail if the link were followed or rewritten as an absolute path.
  symlink("deep/file", (src + "/link").c_str());
  mkfifo((src + "/fifo").c_str(), 0640);
  // chmod sets the mode exactly, whereas a mode given at creation is reduced by the umask. 0604 is
  // unusual enough that a copy made with default permissions would not match by chance.
  chmod((src + "/deep/file").c_str(), 0604);

  auto copy = WBPath::pathWithPath(src)->copyTo(dir.at("dst"), false);
  std::string dst = copy->cPath();
  for (const auto& name : oddNames()) EXPECT_EQ(readFile(dst + "/" + name), "content of " + name);
  EXPECT_EQ(readFile(dst + "/deep/file"), std::string(3 << 20, 'z'));
  // readlink writes no terminating zero; the zeroed buffer supplies it, as the nine bytes of
  // "deep/file" leave room to spare.
  char text[64] = {};
  ASSERT_GT(readlink((dst + "/link").c_str(), text, sizeof text), 0);
  EXPECT_STREQ(text, "deep/file");
  struct stat st;
  ASSERT_EQ(lstat((dst + "/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(stat((dst + "/deep/file").c_str(), &st), 0);
  // The mask 07777 drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // Copying onto an existing item fails without overwriting, replaces it with.
  EXPECT_THROW(WBPath::pathWithPath(src + "/deep/file")->copyTo(dst + "/link", false), KLException);
  // The target is a folder with contents, so overwriting has to remove a whole tree and put a
  // regular file in its place.
  WBPath::pathWithPath(src + "/new\nline")->copyTo(dst + "/deep", true);
  EXPECT_EQ(readFile(dst + "/deep"), "content of new\nline");
}

TEST(WBPathFiles, FailedCopyLeavesNothing) {
  TemporaryFolder dir("wbpath");
  std::string src = dir.at("src");
  mkdir(src.c_str(), 0755);
  writeFile(src + "/a", "a");
  // A socket cannot be recreated by mknod: the copy fails part-way.
  std::string sock = src + "/sock";
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because strcpy also writes the terminating zero into sun_path.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  strcpy(addr.sun_path, sock.c_str());
  // Binding creates the socket item in the folder. Closing the descriptor afterwards does not
  // remove it, so it is still there to be copied.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(s);
  try {
    // Either outcome passes, which is why no ADD_FAILURE follows: the copy is complete, or it
    // throws and the partly built "dst" is gone.
    WBPath::pathWithPath(src)->copyTo(dir.at("dst"), false);
    // Some systems recreate sockets with mknod; then the copy is complete.
    EXPECT_TRUE(lexists(dir.at("dst/a")));
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "cannot copy item");
    EXPECT_FALSE(lexists(dir.at("dst")));
  }
  try {
    WBPath::pathWithPath(dir.at("missing"))->copyTo(dir.at("dst2"), false);
    ADD_FAILURE();
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "cannot copy item");
    EXPECT_EQ(posixErr(e), ENOENT);
    EXPECT_FALSE(lexists(dir.at("dst2")));
  }
}

// Overwriting the item itself, or a folder that holds it, would remove the source
// before it is copied: refused, and nothing is touched.
TEST(WBPathFiles, OverwritingCopyNeverRemovesItsSource) {
  TemporaryFolder dir("wbpath");
  mkdir(dir.at("folder").c_str(), 0755);
  writeFile(dir.at("folder/file"), "keep");
  // Gives the folder a second name, so that targets reaching the same item by different text can
  // be tried; comparing path strings alone would not catch them.
  symlink(dir.at("folder").c_str(), dir.at("alias").c_str());
  struct Case {
    std::string source;
    std::string target;
  } cases[] = {
      {dir.at("folder/file"), dir.at("folder/file")},         // itself
      {dir.at("folder/file"), "file"},                         // itself, relative
      {dir.at("folder/file"), dir.at("folder/../folder/file")},  // itself, not standard
      {dir.at("folder/file"), dir.at("alias/file")},          // itself through a linked folder
      {dir.at("folder/file"), dir.at("folder")},              // the folder holding it
      {dir.at("folder"), dir.path()},                          // a folder above it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    try {
      WBPath::pathWithPath(c.source)->copyTo(c.target, true);
      ADD_FAILURE() << "copied onto itself";
    } catch (const KLException& e) {
      EXPECT_EQ(e.reason(), "cannot overwrite item");
      EXPECT_EQ(posixErr(e), EINVAL);
    }
    // Checked after every case, because the next one relies on the source still being intact.
    EXPECT_EQ(readFile(dir.at("folder/file")), "keep");
  }
  // A folder is never copied into itself, and a target inside it is left alone.
  writeFile(dir.at("folder/inner"), "inner");
  for (bool overwriting : {false, true}) {
    // The first target does not exist, while the second is the existing "inner" reached through
    // the link. Both are refused with EINVAL whether or not overwriting is set, so the check for
    // copying into itself comes before EEXIST could be reported and before "inner" could be
    // removed.
    for (const std::string& target : {dir.at("folder/copy"), dir.at("alias/inner")}) {
      SCOPED_TRACE(target);
      try {
        WBPath::pathWithPath(dir.at("folder"))->copyTo(target, overwriting);
        ADD_FAILURE() << "copied into itself";
      } catch (const KLException& e) {
        EXPECT_EQ(e.reason(), "cannot copy item");
        EXPECT_EQ(posixErr(e), EINVAL);
      }
      EXPECT_FALSE(lexists(dir.at("folder/copy")));
      EXPECT_EQ(readFile(dir.at("folder/inner")), "inner");
    }
  }
  // A target beside the item is still replaced.
  writeFile(dir.at("folder/other"), "old");
  // Shows that the refusals above are not too broad: sharing a parent folder with the source does
  // not block a target.
  WBPath::pathWithPath(dir.at("folder/file"))->copyTo("other", true);
  EXPECT_EQ(readFile(dir.at("folder/other")), "keep");
}

TEST(WBPathFiles, DeleteAndTouch) {
  TemporaryFolder dir("wbpath");
  std::string tree = dir.at("tree");
  mkdir(tree.c_str(), 0755);
  mkdir((tree + "/sub").c_str(), 0755);
  writeFile(tree + "/sub/" + oddNames()[0], "x");
  writeFile(dir.at("outside"), "keep");
  symlink(dir.at("outside").c_str(), (tree + "/sub/link-out").c_str());
  // Points back at the folder that holds the tree, so a delete that followed links would climb out
  // and take "outside" with it.
  symlink(dir.path().c_str(), (tree + "/dirlink").c_str());

  auto path = WBPath::pathWithPath(tree);
  path->deleteFile();
  EXPECT_FALSE(lexists(tree));
  EXPECT_EQ(readFile(dir.at("outside")), "keep");  // links are removed, not followed
  // The item is already gone: this form reports failure as false, while deleteFile throws for the
  // same state.
  EXPECT_FALSE(path->tryToDeleteFile());
  try {
    path->deleteFile();
    ADD_FAILURE();
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "cannot delete item");
    EXPECT_EQ(posixErr(e), ENOENT);
    EXPECT_EQ(detailText(e, "Path"), tree);
  }

  writeFile(dir.at("t"), "");
  // Sets both dates to 1000 seconds after the epoch, so any current time is later and the check
  // needs no sleep or clock comparison.
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  utimensat(AT_FDCWD, dir.at("t").c_str(), old, 0);
  WBPath::pathWithPath(dir.at("t"))->touch();
  struct stat st;
  stat(dir.at("t").c_str(), &st);
  EXPECT_GT(st.st_mtime, 1000);
  WBPath::pathWithPath(dir.at("nothing"))->touch();  // ignored
}

TEST(WBPathFiles, SwapExchangesItems) {
  TemporaryFolder dir("wbpath");
  writeFile(dir.at("one"), "1");
  mkdir(dir.at("two").c_str(), 0755);
  writeFile(dir.at("two/inner"), "2");
  auto one = WBPath::pathWithPath(dir.at("one"));
  auto two = WBPath::pathWithPath(dir.at("two"));
  // Exchanges a file with a non-empty folder, so the two kinds need not match. The path objects
  // keep their names; only what lies at those places changes.
  one->swapWith(*two);
  EXPECT_EQ(readFile(dir.at("two")), "1");
  EXPECT_EQ(readFile(dir.at("one/inner")), "2");

  try {
    one->swapWith(*WBPath::pathWithPath(dir.at("missing")));
    ADD_FAILURE();
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "cannot exchange files");
    EXPECT_EQ(detailText(e, "with"), dir.at("missing"));
  }
  // Nothing moved, and no temporary name was left behind.
  EXPECT_EQ(readFile(dir.at("one/inner")), "2");
  int count = 0;
  // The loop ends through the break after closedir. If opendir fails, the body never runs, the
  // count stays 0 and the final check reports it.
  for (auto* d = opendir(dir.path().c_str()); d;) {
    dirent* e = readdir(d);
    if (!e) {
      closedir(d);
      break;
    }
    if (e->d_name[0] != '.') ++count;
  }
  // Just "one" and "two" at the top level; "inner" lies a level down and is not listed.
  EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace kavrell
