// The bucket container and its object streams against a local S3 server: stack names,
// the folder tree over several pages, removing and moving (parts first, index last),
// prefixes without an index, failures named clearly, and streams that restart, refuse
// wrong sizes and hold back a fast download.
#include "stacks/s3/S3BucketContainer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

#include "foundation/testing/TestSupport.h"
#include "platform/PreferencesStore.h"
#include "platform/testing/NoKeychain.h"
#include "stacks/StackState.h"
#include "stacks/s3/S3Client.h"
#include "stacks/s3/S3ObjectStream.h"
#include "stacks/s3/S3StackConfiguration.h"
#include "stacks/s3/testing/S3FaultProxy.h"
#include "stacks/s3/testing/S3TestServer.h"

namespace kavrell {
namespace {

constexpr const char* kStackID = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
constexpr const char* kArchiveID = "11111111-2222-4333-8444-555555555555";

// Repeatable test bytes. The i * 7 term repeats every 256 bytes, so i >> 9 adds one more for each
// 512: with seed 9, byte 0 is 9, byte 1 is 16 and byte 512 is 10. Blocks that are swapped or
// repeated therefore show up in a comparison.
PlistData bytesOf(size_t size, uint8_t seed) {
  PlistData data(size);
  for (size_t i = 0; i < size; ++i) data[i] = uint8_t(seed + i * 7 + (i >> 9));
  return data;
}

class S3BucketContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVRELL_SKIP_WITHOUT_S3RVER();
    server_ = std::make_unique<S3TestServer>();
    // This client talks to the server directly. Tests use it to place and look up objects without
    // going through a container's tree or, in the fault tests, the proxy.
    client_ = std::make_shared<S3Client>(server_->clientConfig());
  }

  std::shared_ptr<StackS3ishConfiguration> configuration(const std::string& stackName = "Office") const {
    auto config = StackS3ishConfiguration::makeWithDefaults();
    config->setUUID(kStackID);
    config->setServiceKeyIdentifier(S3TestServer::kKeyIdentifier);
    config->setServiceAccessKey(S3TestServer::kSecretKey);
    config->setBucketName(S3TestServer::kBucket);
    config->setStackName(stackName);
    config->setRegion("us-east-1");
    config->setEndpoint(server_->endpoint());
    return config;
  }

  // Each call makes a new container with an empty tree and its own record of leftovers, so a test
  // can call it again to see what the server really holds.
  std::shared_ptr<StackAWSContainer> container(const std::string& stackName = "Office") const {
    auto made = StackAWSContainer::make(*configuration(stackName), kArchiveID);
    S3ClientConfig fast = server_->clientConfig();
    // Takes effect because the container has not made its client yet; that happens at the first
    // request.
    made->setClientConfig(fast);
    return made;
  }

  void put(const std::string& key, const PlistData& data = PlistData{'x'}) {
    client_->putObject(key, {std::span<const uint8_t>(data.data(), data.size())});
  }
  // The key serves as a listing prefix, which also matches longer keys, so the callback looks for
  // an exact match.
  bool exists(const std::string& key) {
    bool found = false;
    client_->listAllObjects(key, [&](const S3ListPage& page) {
      for (const auto& object : page.objects) found = found || object.key == key;
    });
    return found;
  }

  std::unique_ptr<S3TestServer> server_;
  std::shared_ptr<S3Client> client_;
};

// Two objects of A must give one name. The other keys fail for different reasons: "notes" has no
// extension, "C.klstackx" goes on after it, and ".klstack" has no name before it.
TEST_F(S3BucketContainerTest, StackNamesAreTheFirstElementsWithTheExtension) {
  for (const char* key : {"A.klstack/stack.plist", "A.klstack/slice_000001/slice.index", "B.klstack/stack.plist",
                          "notes/readme", "C.klstackx/stack.plist", ".klstack/x"}) {
    put(key);
  }
  std::vector<std::string> names = container()->listStacks();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
}

TEST_F(S3BucketContainerTest, TheTreeHoldsEveryPageAndOnlyItsOwnPrefix) {
  // More than one page of the service's 1000 objects, and a neighbour whose name begins
  // with this container's.
  constexpr int kParts = 1003;
  // With the index and stack.plist this makes 1005 objects under the container's prefix, so the
  // last ones arrive on a second page.
  for (int i = 0; i < kParts; ++i) {
    put("Office.klstack/slice_000001/" + StackContainer::clusterFolderNameForPartNumber(uint64_t(i)) + "/" +
        StackContainer::clusterFileNameForPartNumber(uint64_t(i)));
  }
  put("Office.klstack/slice_000001/slice.index", bytesOf(10, 1));
  put("Office.klstack/stack.plist");
  put("Office.klstack.old/slice_000009/slice.index");
  auto stack = container();
  // A sub-folder read first is filled by the root's listing.
  auto slice = stack->packageFolder()->promiseSubfolderWithName("slice_000001");
  size_t files = 0;
  for (const auto& cluster : slice->folders()) files += cluster->files().size();
  EXPECT_EQ(files, size_t(kParts));
  EXPECT_EQ(slice->fileNamed("slice.index")->size(), 10);
  // The neighbour's slice_000009 would show as a second folder if the listing's prefix lacked its
  // closing slash.
  EXPECT_EQ(stack->packageFolder()->folders().size(), 1u);
  EXPECT_EQ(stack->sliceFoldersPassingTest([](uint32_t, bool) { return true; }).size(), 1u);

  // Removing the slice deletes every object (more than one delete request).
  stack->removeItems({slice});
  // The slice has 1004 objects: its first part, 1002 others and its index, deleted in that order.
  // The middle group alone exceeds the 1000 keys that S3 accepts in one delete request.
  EXPECT_FALSE(exists("Office.klstack/slice_000001/slice.index"));
  EXPECT_FALSE(exists("Office.klstack/slice_000001/010/02.data"));
  EXPECT_TRUE(exists("Office.klstack.old/slice_000009/slice.index"));
  EXPECT_EQ(stack->packageFolder()->folderNamed("slice_000001"), nullptr);
}

TEST_F(S3BucketContainerTest, APrefixWithoutIndexDoesNotCountAndTheFirstWriteRemovesIt) {
  put("Office.klstack/stack.plist");
  put("Office.klstack/slice_000001/slice.index");
  put("Office.klstack/slice_000001/000/00.data");
  put("Office.klstack/slice_000002_scribble/slice.index");  // a commit cut before the index was copied
  put("Office.klstack/slice_000002_scribble/000/00.data");
  put("Office.klstack/slice_000002/000/00.data");
  put("Office.klstack/slice_000003_scribble/000/00.data");  // an upload cut before its index
  put("Office.klstack/slice_000004/slice.index");           // a removal cut after the first part
  put("Office.klstack/slice_000004/001/00.data");
  put("Office.klstack/slice_000005/001/00.data");           // lost its index and its first part
  auto stack = container();
  // Three prefixes stay in the tree. slice_000001 and slice_000002_scribble have both index and
  // first part; slice_000005 has neither, and no scribble twin that would mark it as a cut move.
  auto folders = stack->sliceFoldersPassingTest([](uint32_t, bool) { return true; });
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0]->name(), "slice_000001");
  EXPECT_EQ(folders[1]->name(), "slice_000002_scribble");
  EXPECT_EQ(folders[2]->name(), "slice_000005");
  // One key of slice_000002, one of slice_000003_scribble and two of slice_000004, whose index
  // counts along with its remaining part.
  EXPECT_EQ(stack->leftoverKeys().size(), 4u);
  // Kept for the stack state to judge: it cannot be read.
  const auto unreadable = stack->readStackState()->unreadableSliceFolders();
  EXPECT_NE(std::find(unreadable.begin(), unreadable.end(), "Office.klstack/slice_000005"), unreadable.end());
  // Writing any file will do: startWritingFile deletes the leftovers before it opens the stream,
  // even though prefs.plist has nothing to do with the slices.
  stack->packageFolder()->promiseSubfileWithName("prefs.plist")->writeProperties(PlistValue(PlistDictionary{}));
  EXPECT_FALSE(exists("Office.klstack/slice_000002/000/00.data"));
  EXPECT_FALSE(exists("Office.klstack/slice_000003_scribble/000/00.data"));
  EXPECT_FALSE(exists("Office.klstack/slice_000004/001/00.data"));
  EXPECT_FALSE(exists("Office.klstack/slice_000004/slice.index"));
  EXPECT_TRUE(exists("Office.klstack/slice_000001/000/00.data"));
  // This scribble is the complete copy of slice 2, so deleting it along with the unfinished
  // slice_000002 would lose the slice.
  EXPECT_TRUE(exists("Office.klstack/slice_000002_scribble/000/00.data"));
  EXPECT_TRUE(exists("Office.klstack/slice_000005/001/00.data"));
}

TEST_F(S3BucketContainerTest, ACommittedSliceThatLostItsIndexIsListedUnreadableAndKept) {
  put("Office.klstack/stack.plist");
  put("Office.klstack/slice_000002/000/00.data");
  put("Office.klstack/slice_000002/001/00.data");
  auto stack = container();
  EXPECT_TRUE(stack->leftoverKeys().empty());
  auto state = stack->readStackState();
  // No slice_000002_scribble with an index exists, so nothing suggests a cut move. The prefix
  // stays in the tree and is reported as damaged.
  EXPECT_EQ(state->unreadableSliceFolders(), (std::vector<std::string>{"Office.klstack/slice_000002"}));
  // The write clears leftovers, and these parts must not be among them: they may be all that
  // remains of a committed slice.
  stack->packageFolder()->promiseSubfileWithName("prefs.plist")->writeProperties(PlistValue(PlistDictionary{}));
  EXPECT_TRUE(exists("Office.klstack/slice_000002/000/00.data"));
  EXPECT_TRUE(exists("Office.klstack/slice_000002/001/00.data"));
}

TEST(S3BucketRemovalOrder, FirstPartsThenTheRestThenIndexes) {
  // Cut between two delete requests, what is left must read as a removal cut short.
  std::vector<std::string> keys;
  // Each slice adds three parts and then its index, so keys 0 to 3 belong to slice 1 and keys 4 to
  // 7 to slice 2.
  for (uint32_t slice : {1u, 2u}) {
    const std::string prefix = "Office.klstack/" + StackContainer::sliceFolderNameForSession(slice) + "/";
    for (uint64_t part = 0; part < 3; ++part) {
      keys.push_back(prefix + StackContainer::clusterFolderNameForPartNumber(part) + "/" +
                     StackContainer::clusterFileNameForPartNumber(part));
    }
    keys.push_back(prefix + StackContainer::kSliceIndexName);
  }
  const std::vector<std::vector<std::string>> requests = StackAWSContainer::removalOrder(keys);
  // Positions in keys, one list per request: the first parts are 0 and 4, the indexes 3 and 7, and
  // the rest keep their order in between. The groups span both slices, so neither index goes
  // before all the parts of both are gone.
  const std::vector<std::vector<size_t>> expected{{0, 4}, {1, 2, 5, 6}, {3, 7}};
  // The size checks have to be fatal, because the loops below use the expected sizes to index into
  // the requests.
  ASSERT_EQ(requests.size(), expected.size());
  for (size_t r = 0; r < expected.size(); ++r) {
    ASSERT_EQ(requests[r].size(), expected[r].size()) << r;
    for (size_t i = 0; i < expected[r].size(); ++i) EXPECT_EQ(requests[r][i], keys[expected[r][i]]) << r << " " << i;
  }
}

TEST_F(S3BucketContainerTest, DestroyingRemovesPrefixesWithoutIndexToo) {
  put("Office.klstack/stack.plist");
  put("Office.klstack/prefs.plist");
  put("Office.klstack/slice_000001/slice.index");
  put("Office.klstack/slice_000001/000/00.data");
  put("Office.klstack/slice_000002/000/00.data");           // a commit cut before its index
  put("Office.klstack/slice_000003_scribble/000/00.data");  // an upload cut before its index
  put("Office.klstack.old/slice_000001/slice.index");       // a neighbour, not this stack's
  // The two incomplete prefixes go by different ways. slice_000003_scribble is a leftover and is
  // deleted by removeLeftovers; slice_000002 has no indexed scribble twin, so it stays in the tree
  // and goes with the other items.
  container()->destroyContainer();
  size_t left = 0;
  // The closing slash keeps the neighbour "Office.klstack.old" out of the count.
  client_->listAllObjects("Office.klstack/", [&](const S3ListPage& page) { left += page.objects.size(); });
  EXPECT_EQ(left, 0u);
  EXPECT_TRUE(exists("Office.klstack.old/slice_000001/slice.index"));
}

TEST_F(S3BucketContainerTest, MovingASliceCopiesEveryObjectAndReplacesTheFolderInTheWay) {
  put("Office.klstack/stack.plist");
  put("Office.klstack/slice_000004_scribble/slice.index", bytesOf(30, 2));
  put("Office.klstack/slice_000004_scribble/000/00.data", bytesOf(100, 3));
  put("Office.klstack/slice_000004_scribble/001/00.data", bytesOf(50, 4));
  put("Office.klstack/slice_000004/slice.index", bytesOf(7, 5));
  put("Office.klstack/slice_000004/002/00.data", bytesOf(7, 6));  // of the slice replaced
  put("Office.klstack/my stack notes/a b.txt");                    // names with spaces copy too
  auto stack = container();
  auto scribble = stack->folderForSlice(4, true);
  ASSERT_TRUE(scribble);
  // The null folder means the item's present one. The old slice_000004 has an index but no
  // 000/00.data, so the listing has set it aside as a leftover, and moveItem deletes it through
  // removeLeftovers before copying. Otherwise its 002/00.data would end up among the new parts.
  stack->moveItem(scribble, nullptr, std::string("slice_000004"));
  // The item itself is renamed in the tree, so references to it stay usable after the move.
  EXPECT_EQ(scribble->name(), "slice_000004");
  EXPECT_EQ(stack->sliceFoldersPassingTest([](uint32_t, bool) { return true; }).size(), 1u);
  EXPECT_FALSE(exists("Office.klstack/slice_000004/002/00.data"));
  EXPECT_FALSE(exists("Office.klstack/slice_000004_scribble/slice.index"));
  EXPECT_TRUE(exists("Office.klstack/slice_000004/001/00.data"));

  auto notes = stack->packageFolder()->folderNamed("my stack notes");
  ASSERT_TRUE(notes);
  // Moves a single file: the part of the key behind the source path is empty, so the new key is
  // just the folder's path and the new name.
  stack->moveItem(notes->fileNamed("a b.txt"), nullptr, std::string("c d.txt"));
  EXPECT_TRUE(exists("Office.klstack/my stack notes/c d.txt"));

  // A fresh listing sees the same tree, with sizes.
  auto again = container()->folderForSlice(4, false);
  ASSERT_TRUE(again);
  // The 30 bytes are those of the scribble's index; the index it replaced had 7. A new container
  // takes its sizes from the server's listing, not from the tree that was just changed.
  EXPECT_EQ(again->fileNamed("slice.index")->size(), 30);
  EXPECT_EQ(again->folderNamed("000")->fileNamed("00.data")->size(), 100);

  // The inner try checks which exception came and throws it again for EXPECT_THROW, so both a
  // wrong name and a missing exception fail the test. The package folder has no enclosing folder,
  // which is how moveItem recognises the root.
  EXPECT_THROW(
      {
        try {
          stack->moveItem(stack->packageFolder(), nullptr, std::string("x"));
        } catch (const KLException& e) {
          EXPECT_EQ(e.name(), KLException::Bug);
          throw;
        }
      },
      KLException);
}

TEST_F(S3BucketContainerTest, StreamsCarryBytesAndSetTheSizeOnlyAfterTheUpload) {
  auto stack = container();
  auto file = stack->packageFolder()->promiseSubfolderWithName("slice_000001_scribble")->promiseSubfileWithName("00.data");
  auto writer = file->startWriting();
  const PlistData whole = bytesOf(100000, 9);
  // Splits 100000 bytes into blocks of 40960, 40960 and 18080.
  for (size_t at = 0; at < whole.size(); at += 40960) {
    const size_t length = std::min<size_t>(40960, whole.size() - at);
    writer->write(std::make_shared<const PlistData>(whole.begin() + long(at), whole.begin() + long(at + length)));
  }
  EXPECT_EQ(file->size(), 0);
  // A null block marks the end of the data. Until then the file keeps size 0, so an unfinished
  // upload does not look like a stored file.
  writer->write(nullptr);
  EXPECT_FALSE(writer->exception());
  EXPECT_EQ(file->size(), 100000);

  auto reader = file->startReading();
  EXPECT_EQ(reader->readRemaining(), whole);
  EXPECT_FALSE(reader->exception());
}

TEST_F(S3BucketContainerTest, AReadOfAnObjectOfAnotherSizeFailsRatherThanWaits) {
  put("Office.klstack/stack.plist", bytesOf(500, 1));
  auto stack = container();
  for (int64_t listed : {int64_t(400), int64_t(600)}) {
    // Built by hand to give the tree a size that differs from the object's 500 bytes, once too
    // small and once too large. It is attached to the package folder so that its container path is
    // the key of the real object.
    auto file = StackContainerFile::make("stack.plist");
    file->attachTo(stack->packageFolder());
    file->setSize(listed);
    auto reader = StackAWSStream::forReading(client_, file);
    reader->readRemaining();
    ASSERT_TRUE(reader->exception()) << listed;
    EXPECT_EQ(reader->exception()->reason(), "problem downloading data");
  }
}

TEST_F(S3BucketContainerTest, AFailedUploadIsKeptForTheSinkAndLaterWritesAreIgnored) {
  auto stack = container();
  auto file = stack->packageFolder()->promiseSubfileWithName("00.data");
  auto writer = file->startWriting();
  // Goes away after the stream was opened and before the first block, so the failure falls into
  // the writing. The calls to write do not throw; the stream keeps the exception for whoever asks,
  // and the size stays 0.
  server_.reset();  // the service is gone
  writer->write(std::make_shared<const PlistData>(bytesOf(10, 1)));
  writer->write(nullptr);
  ASSERT_TRUE(writer->exception());
  EXPECT_EQ(writer->exception()->name(), KLException::IO);
  EXPECT_EQ(writer->exception()->reason(), "could not upload data");
  EXPECT_EQ(file->size(), 0);
}

TEST_F(S3BucketContainerTest, StatusOfAnUnknownBucketIsTheServicesText) {
  auto config = configuration();
  config->setBucketName("no-such-bucket");
  auto stack = StackAWSContainer::make(*config, kArchiveID);
  // Replaces the whole client configuration, including the bucket taken from config, so the
  // unknown bucket has to be named here again.
  stack->setClientConfig([&] {
    S3ClientConfig c = server_->clientConfig();
    c.bucket = "no-such-bucket";
    return c;
  }());
  StackContainerStatus status;
  stack->populateStatus(status);
  // The HEAD request on the bucket comes before any flag is set, so its failure leaves none.
  EXPECT_TRUE(status.flags.empty());
  ASSERT_TRUE(status.msg);
  // A HEAD answer has no body: the service's text is its status line ("Not Found").
  EXPECT_FALSE(status.msg->empty());

  StackContainerStatus reachable;
  container()->populateStatus(reachable);
  // This bucket can be reached but holds no info file for the stack, hence no "exist".
  EXPECT_EQ(reachable.flags, (std::set<std::string>{"reach", "auth"}));

  EXPECT_THROW(
      {
        try {
          stack->listStacks();
        } catch (const KLException& e) {
          // Searching backwards from position 0 tests for a prefix: the fixed text must come
          // first, followed by what the service said.
          EXPECT_EQ(e.reason().rfind("unable to read bucket contents: ", 0), 0u) << e.reason();
          EXPECT_NE(e.reason().find("bucket does not exist"), std::string::npos) << e.reason();
          throw;
        }
      },
      KLException);
}

// The container behind a proxy that breaks the requests its rules name.
class S3BucketContainerFaultTest : public S3BucketContainerTest {
 protected:
  void SetUp() override {
    S3BucketContainerTest::SetUp();
    // A skip in the base SetUp returns from that function alone. Without this check the next line
    // would use a server_ that was not made.
    if (IsSkipped()) return;
    proxy_ = std::make_unique<S3FaultProxy>(server_->port());
  }
  std::shared_ptr<StackAWSContainer> proxied() const {
    auto config = configuration();
    config->setEndpoint(proxy_->endpoint());
    auto made = StackAWSContainer::make(*config, kArchiveID);
    S3ClientConfig fast = server_->clientConfig();
    // The server's own configuration points straight at the server, so the proxy's address has to
    // be put in again or the requests would bypass the faults.
    fast.endpoint = proxy_->endpoint();
    made->setClientConfig(fast);
    return made;
  }
  StackContainer::FileRef listedFile(StackAWSContainer& stack, const std::string& name) {
    return stack.packageFolder()->fileNamed(name);
  }
  std::unique_ptr<S3FaultProxy> proxy_;
};

TEST_F(S3BucketContainerFaultTest, ABrokenDownloadResumesWithoutRepeatingBytesAndSevenBreaksFail) {
  const PlistData whole = bytesOf(300000, 3);
  put("Office.klstack/stack.plist", whole);
  // The two rules break a download of 300000 bytes in different ways, once each. Comparing the
  // result with the whole shows that no byte was lost or repeated where the stream took up again.
  proxy_->addRule({S3FaultProxy::Fault::ResetAfterBytes, "GET", 50000, 1});
  proxy_->addRule({S3FaultProxy::Fault::CutAfterBytes, "GET", 120000, 1});
  auto stack = proxied();
  auto file = listedFile(*stack, "stack.plist");
  ASSERT_TRUE(file);
  auto reader = file->startReading();
  EXPECT_EQ(reader->readRemaining(), whole);
  EXPECT_FALSE(reader->exception());
  int ranged = 0;
  for (const auto& request : proxy_->requests()) {
    if (request.method == "GET" && request.headers.count("range")) {
      ++ranged;
      // A resumed request names the version it began with. Without If-Match, an object replaced in
      // the meantime could have its bytes joined to those of the old one.
      EXPECT_EQ(request.headers.count("if-match"), 1u);
    }
  }
  EXPECT_GE(ranged, 1);  // a break before the head reaches the stream is retried whole by the client

  // Seven breaks: six restarts, then a clear failure.
  proxy_->addRule({S3FaultProxy::Fault::CutAfterBytes, "GET", 1000, 7});
  auto failing = file->startReading();
  failing->readRemaining();
  ASSERT_TRUE(failing->exception());
  EXPECT_EQ(failing->exception()->reason(), "problem downloading data");

}

TEST_F(S3BucketContainerFaultTest, UploadsRetryDamageAndKeepAFinalFailureForTheSink) {
  auto stack = proxied();
  // One damaged upload: the server refuses it for its digest, and the repeat goes through. That is
  // why exactly one bad digest is counted although the stream reports no error.
  proxy_->addRule({S3FaultProxy::Fault::FlipUploadByte, "PUT", 17, 1});
  auto file = stack->packageFolder()->promiseSubfileWithName("00.data");
  auto writer = file->startWriting();
  writer->write(std::make_shared<const PlistData>(bytesOf(5000, 8)));
  writer->write(nullptr);
  EXPECT_FALSE(writer->exception());
  EXPECT_EQ(file->size(), 5000);
  EXPECT_EQ(proxy_->badDigests(), 1);

  // Ten refusals are more than the client's retries outlast, so this upload fails for good. It
  // uses another file, whose size must still be 0 afterwards.
  proxy_->addRule({S3FaultProxy::Fault::ServiceUnavailable, "PUT", 0, 10});
  auto busy = stack->packageFolder()->promiseSubfileWithName("01.data");
  auto failing = busy->startWriting();
  failing->write(std::make_shared<const PlistData>(bytesOf(5000, 9)));
  failing->write(nullptr);
  ASSERT_TRUE(failing->exception());
  EXPECT_EQ(failing->exception()->reason(), "could not upload data");
  EXPECT_EQ(busy->size(), 0);
}

TEST_F(S3BucketContainerFaultTest, AFailedCopyOrDeleteLeavesTheTreeAsItWas) {
  put("Office.klstack/stack.plist");
  put("Office.klstack/slice_000002_scribble/slice.index");
  put("Office.klstack/slice_000002_scribble/000/00.data");
  auto stack = proxied();
  auto scribble = stack->folderForSlice(2, true);
  ASSERT_TRUE(scribble);
  // S3 can report a failed copy in the body of a 200 answer, so the status alone does not prove
  // success. The rule hits the first copy, which is the part, and the index is then not tried.
  proxy_->addRule({S3FaultProxy::Fault::CopyErrorIn200, "PUT", 0, 1, "AccessDenied"});
  try {
    stack->moveItem(scribble, nullptr, std::string("slice_000002"));
    ADD_FAILURE() << "a failed copy moved the slice";
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "problem moving object");
  }
  // moveItem changes the tree only after all copies and deletions, so the slice still has its old
  // name.
  EXPECT_EQ(scribble->name(), "slice_000002_scribble");
  EXPECT_FALSE(exists("Office.klstack/slice_000002/slice.index"));  // the index is copied last

  // A delete request can likewise succeed as a whole and still report an error for a single key.
  // The key chosen is the slice's first part, which removalOrder puts in the first request.
  proxy_->addRule({S3FaultProxy::Fault::DeleteKeyError, "POST", 0, 1, "AccessDenied",
                   "Office.klstack/slice_000002_scribble/000/00.data"});
  try {
    stack->removeItems({scribble});
    ADD_FAILURE() << "a failed delete was reported as done";
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "delete object request failed");
  }
  // Still attached to its folder, because removeItems detaches items only after the deletions
  // succeeded.
  EXPECT_TRUE(scribble->enclosingFolder());
}

TEST(S3BucketContainerSettingsTest, TimeOutsFromThePreferences) {
  const auto standard = S3ClientConfig{}.regularTimeout;
  // The values lie on both sides of each bound: 9 and 121 are refused and give the default, 10 and
  // 120 are used as they are. The transfer time-out below is clamped instead, so 5 becomes 20 and
  // 1000 becomes 600.
  EXPECT_EQ(StackAWSContainer::regularTimeout(PlistValue(int64_t(9))), standard);
  EXPECT_EQ(StackAWSContainer::regularTimeout(PlistValue(int64_t(121))), standard);
  EXPECT_EQ(StackAWSContainer::regularTimeout(PlistValue(int64_t(10))), std::chrono::seconds(10));
  EXPECT_EQ(StackAWSContainer::regularTimeout(PlistValue(int64_t(120))), std::chrono::seconds(120));
  EXPECT_EQ(StackAWSContainer::regularTimeout(PlistValue()), standard);
  EXPECT_EQ(StackAWSContainer::transferTimeout(PlistValue(int64_t(5))), std::chrono::seconds(20));
  EXPECT_EQ(StackAWSContainer::transferTimeout(PlistValue(int64_t(1000))), std::chrono::seconds(600));
  EXPECT_EQ(StackAWSContainer::transferTimeout(PlistValue()), std::chrono::seconds(120));
  // A string is not read as a number: "60" gives the default of 120, just as a missing preference
  // does.
  EXPECT_EQ(StackAWSContainer::transferTimeout(PlistValue(std::string("60"))), std::chrono::seconds(120));

  EXPECT_TRUE(StackAWSContainer::isInsecureEndpoint("http://s3.example.com/"));
  // Shows that the scheme is compared without regard to case, and that an address in a private
  // network still counts as unprotected; only the loopback is exempt.
  EXPECT_TRUE(StackAWSContainer::isInsecureEndpoint("HTTP://10.0.0.1:9000/"));
  EXPECT_FALSE(StackAWSContainer::isInsecureEndpoint("http://127.0.0.1:4568/"));
  EXPECT_FALSE(StackAWSContainer::isInsecureEndpoint("http://localhost:4568/"));
  EXPECT_FALSE(StackAWSContainer::isInsecureEndpoint("http://[::1]:4568/"));
  EXPECT_FALSE(StackAWSContainer::isInsecureEndpoint("https://s3.example.com/"));
}

TEST(S3BucketContainerSettingsTest, DescriptionAndRefusalOfAnUndefinedStack) {
  // The configuration is given no key identifier. The container can still be made and described,
  // and the gap is reported only when the stack is to be created, with the name of the field in
  // the details.
  auto config = StackAWSConfiguration::makeWithDefaults();
  config->setUUID(kStackID);
  config->setRegion("R");
  config->setBucketName("B");
  config->setStackName("S");
  auto stack = StackAWSContainer::make(*config, kArchiveID);
  EXPECT_EQ(stack->packageFolderDescription(), "R/B/S.klstack");
  EXPECT_FALSE(stack->atomic());
  try {
    stack->createContainer();
    ADD_FAILURE() << "created an undefined stack";
  } catch (const KLException& e) {
    EXPECT_EQ(e.details().at("field"), PlistValue(std::string("serviceKeyIdentifier")));
  }
}

}  // namespace
}  // namespace kavrell
