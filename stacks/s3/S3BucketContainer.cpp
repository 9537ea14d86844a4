/*
 * Keeps a stack's tree of folders and files as bucket objects: one listing under the container's
 * prefix builds the whole tree, while removals and moves change the objects first and the tree
 * afterwards. A listing sets aside, in leftovers_, slice prefixes that look like interrupted work;
 * startWritingFile, moveItem and destroyContainer delete them before going on. Requests go through
 * client(), which makes the shared S3Client on first use and refuses after endSession. clientLock_
 * guards that client, the ended flag and leftovers_, and is not held while a request runs.
 */
#include "stacks/s3/S3BucketContainer.h"

#include <algorithm>
#include <set>

#include "foundation/Logr.h"
#include "platform/PreferencesStore.h"
#include "stacks/s3/S3Client.h"
#include "stacks/s3/S3ObjectStream.h"
#include "stacks/s3/S3StackConfiguration.h"

namespace kavrell {
namespace {

constexpr const char* kListFailure = "unable to read bucket contents";
constexpr const char* kDeleteFailure = "delete object request failed";
constexpr const char* kMoveFailure = "problem moving object";

// A listing that failed, with what the service (or the connection) said, so that the user
// learns why: a bucket that does not exist, access denied, no answer.
KLException listFailure(const S3Error& error) {
  return error.toException(error.message().empty() ? std::string(kListFailure)
                                                   : std::string(kListFailure) + ": " + error.message());
}

// Empty elements are kept: "a/b/" gives "a", "b" and an empty last element, by which
// insertListedObjects recognises a marker object. A key without a slash gives one element. An
// element's position is thus its depth in the key, on which the tests of parts.size() and parts[1]
// rely.
std::vector<std::string> splitKey(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = key.find('/', start);
    parts.push_back(key.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// The slash is part of the suffix, so a file whose name merely ends in the index name does not
// match. The size test must come first: the subtraction is unsigned and would wrap for a shorter
// key.
bool isIndexKey(const std::string& key) {
  const std::string suffix = std::string("/") + StackContainer::kSliceIndexName;
  return key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The object of a slice's first part, "<stack>/<slice>/<cluster>/<file>".
bool isFirstPartKey(const std::vector<std::string>& parts) {
  return parts.size() == 4 && parts[2] == StackContainer::clusterFolderNameForPartNumber(0) &&
         parts[3] == StackContainer::clusterFileNameForPartNumber(0);
}

// Appends to files, depth first, so a file yields itself and a folder yields the files at every
// depth below it. The casts rely on isFile() to tell the two item types apart.
void collectFiles(const StackContainerItem::Ref& item, std::vector<StackContainer::FileRef>& files) {
  if (item->isFile()) {
    files.push_back(std::static_pointer_cast<StackContainerFile>(item));
    return;
  }
  auto folder = std::static_pointer_cast<StackContainerFolder>(item);
  for (const auto& sub : folder->folders()) collectFiles(sub, files);
  for (const auto& file : folder->files()) files.push_back(file);
}

// A value above INT64_MAX is capped before the cast, which would otherwise make it negative:
// transferTimeout then gives 600 seconds for a huge number, not 20. Other kinds give nothing, so
// the caller's default applies.
std::optional<int64_t> integerPreference(const PlistValue& value) {
  if (value.kind() == PlistValue::Kind::Integer) return value.intValue();
  if (value.kind() == PlistValue::Kind::Unsigned) return int64_t(std::min<uint64_t>(value.unsignedValue(), INT64_MAX));
  return std::nullopt;
}

PlistValue helperPreference(const char* key) {
  return PreferencesStore::shared()->value(key, StackAWSContainer::kPreferencesDomain);
}

}  // namespace

// ---- Making ----

std::shared_ptr<StackAWSContainer> StackAWSContainer::make(const StackAWSConfiguration& configuration,
                                                           const std::string& repositoryID) {
  StackContainerIdentity identity{configuration.containerName(), configuration.UUID(), repositoryID};
  if (configuration.type() == 4) return std::make_shared<StackS3ishContainer>(Private{}, configuration, identity);
  return std::make_shared<StackAWSContainer>(Private{}, configuration, identity);
}

// The client settings, including those read from the preferences, are worked out once here; a
// preference changed later does not reach this container. A definition problem is merely stored,
// so a container can be made for an incomplete configuration and is refused later, in
// willCreateContainer.
StackAWSContainer::StackAWSContainer(Private, const StackAWSConfiguration& configuration,
                                     StackContainerIdentity identity)
    : StackContainer(std::move(identity)), region_(configuration.region()),
      bucketName_(configuration.bucketName()), definitionProblem_(configuration.definitionProblem()),
      clientConfig_(clientConfigFor(configuration)) {}

StackAWSContainer::~StackAWSContainer() = default;

// A value out of range is dropped, not moved to the nearer bound as in transferTimeout: 9 and 121
// both give the client's default.
std::chrono::seconds StackAWSContainer::regularTimeout(const PlistValue& preference) {
  std::optional<int64_t> seconds = integerPreference(preference);
  if (seconds && *seconds >= 10 && *seconds <= 120) return std::chrono::seconds(*seconds);
  return S3ClientConfig{}.regularTimeout;
}

std::chrono::seconds StackAWSContainer::transferTimeout(const PlistValue& preference) {
  const int64_t seconds = integerPreference(preference).value_or(120);
  return std::chrono::seconds(std::clamp<int64_t>(seconds, 20, 600));
}

bool StackAWSContainer::isInsecureEndpoint(const std::string& endpoint) {
  std::string lower = endpoint;
  for (char& c : lower) c = char(std::tolower(uint8_t(c)));
  if (lower.rfind("http://", 0) != 0) return false;
  std::string host = lower.substr(7, lower.find_first_of("/?#", 7) - 7);
  if (const size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  // Has to come before the cut at the first colon, which would leave just "[" of an IPv6 address.
  if (host.rfind("[::1]", 0) == 0) return false;
  host = host.substr(0, host.find(':'));
  return host != "localhost" && host.rfind("127.", 0) != 0;
}

S3ClientConfig StackAWSContainer::clientConfigFor(const StackAWSConfiguration& configuration) {
  S3ClientConfig config;
  config.keyIdentifier = configuration.serviceKeyIdentifier();
  config.secretKey = configuration.serviceAccessKey();
  config.region = configuration.region().empty() ? kFallbackRegion : configuration.region();
  config.bucket = configuration.bucketName();
  config.endpoint = configuration.endpoint().value_or("");
  config.regularTimeout = regularTimeout(helperPreference(kRegularTimeoutKey));
  config.transferTimeout = transferTimeout(helperPreference(kTransferTimeoutKey));
  const PlistValue caFile = helperPreference(kCAFileKey);
  if (caFile.isString()) config.caFile = *caFile.string();
  if (isInsecureEndpoint(config.endpoint)) {
    LogLine line = Logr::log(kLogCaution, "S3 stack reached over plain http: its data and requests are not protected");
    Logr::log(kLogDetails, line, "endpoint", PlistValue(config.endpoint));
  }
  return config;
}

std::shared_ptr<S3Client> StackAWSContainer::client() {
  // The lock covers both the test and the making, so threads asking at once share one client.
  // clientConfig_ is read when the client is made, so setClientConfig has to be called before
  // that.
  std::lock_guard<std::mutex> guard(clientLock_);
  if (ended_) throw KLException(KLException::IO, "S3 client already shut down");
  if (!client_) client_ = std::make_shared<S3Client>(clientConfig_);
  return client_;
}

// ---- Properties and session ----

std::string StackAWSContainer::packageFolderDescription() const {
  return region_ + "/" + bucketName_ + "/" + identity().containerName;
}

void StackAWSContainer::endSession() {
  std::shared_ptr<S3Client> ending;
  {
    // The client is moved out under the lock and shut down after its release, so other threads are
    // not held up by the shutdown. Setting ended_ in the same step keeps client() from making a
    // new one; a second call finds no client and does nothing.
    std::lock_guard<std::mutex> guard(clientLock_);
    ending = std::move(client_);
    ended_ = true;
  }
  if (ending) ending->shutdown();
}

void StackAWSContainer::willCreateContainer() {
  if (definitionProblem_) {
    throw KLException(KLException::Data, "stack configuration field is not valid")
        .setDetail(PlistValue(*definitionProblem_), "field");
  }
}

void StackAWSContainer::destroyContainer() {
  // The listing that finds the hidden prefixes comes first; they go before the slices.
  packageFolder()->items();
  // If the listing or this step throws, the base class's removal does not start.
  removeLeftovers();
  StackContainer::destroyContainer();
}

void StackAWSContainer::populateStatus(StackContainerStatus& status) {
  try {
    client()->headBucket();
  } catch (const S3Error& e) {
    // The service's own words: "Access Denied", "The specified bucket does not exist".
    status.msg = e.message();
    return;
  }
  // The flags build up in stages: an answered headBucket gives "reach" and "auth", and "exist"
  // needs the info file as well. A listing that fails in between leaves the first two flags and
  // puts its reason in the message.
  if (status.msg) return;
  status.flags.insert("reach");
  status.flags.insert("auth");
  try {
    if (!packageFolder()->fileNamed(kInfoFileName)) return;
  } catch (const KLException& e) {
    status.msg = e.reason();
    return;
  }
  status.flags.insert("exist");
  StackContainer::populateStatus(status);
}

// ---- Listing ----

std::vector<std::string> StackAWSContainer::listStacks() {
  std::set<std::string> names;
  const std::string extension = ".klstack";
  try {
    client()->listAllObjects("", [&](const S3ListPage& page) {
      for (const auto& object : page.objects) {
        // The empty prefix walks the whole bucket, so a stack turns up once for each of its
        // objects and the set folds these into one name. The strict size comparison drops a first
        // element that is nothing but the extension.
        const std::string first = object.key.substr(0, object.key.find('/'));
        if (first.size() > extension.size() &&
            first.compare(first.size() - extension.size(), extension.size(), extension) == 0) {
          names.insert(first.substr(0, first.size() - extension.size()));
        }
      }
    });
  } catch (const S3Error& e) {
    throw listFailure(e);
  }
  return {names.begin(), names.end()};
}

void StackAWSContainer::readContentsOfFolder(StackContainerFolder& folder) {
  if (!folder.subPath().empty()) {
    // The root's listing fills every folder of the tree.
    packageFolder()->items();
    return;
  }
  std::vector<Listed> objects;
  try {
    // The "/" keeps "Name.klstack.old/..." out of this container.
    client()->listAllObjects(identity().containerName + "/", [&](const S3ListPage& page) {
      for (const auto& object : page.objects) objects.push_back({object.key, std::max<int64_t>(object.size, 0)});
    });
  } catch (const S3Error& e) {
    throw listFailure(e);
  }
  insertListedObjects(withoutIndexlessSlices(std::move(objects)));
}

// A slice prefix that a write or a removal cut short is left out of the tree and removed
// by the next write: an upload not yet indexed (a scribble prefix without its index), a
// move (its scribble twin still has its index), or a removal (it deletes a slice's first
// part first and its index last, so the index is still there and the first part gone).
// Anything else is kept for the stack state to judge: a prefix that lost its index, or
// its index and its first part, is listed unreadable, as a folder stack's would be.
std::vector<StackAWSContainer::Listed> StackAWSContainer::withoutIndexlessSlices(std::vector<Listed> objects) {
  // Two passes are needed, because a prefix can be judged only when all its keys are known: S3
  // lists keys in byte order, so "000/00.data" arrives before "slice.index", perhaps on an earlier
  // page.
  std::set<std::string> indexed;
  std::set<std::string> withFirstPart;
  for (const auto& object : objects) {
    std::vector<std::string> parts = splitKey(object.key);
    if (parts.size() == 3 && parts[2] == kSliceIndexName) indexed.insert(parts[1]);
    if (isFirstPartKey(parts)) withFirstPart.insert(parts[1]);
  }
  // With an index, a prefix is a trace if its first part is gone. Without one, a scribble is a
  // trace, and a plain name is one only if its scribble twin has an index: slice_000002 is dropped
  // while slice_000002_scribble is indexed, but kept when it stands alone.
  auto isTrace = [&](const std::string& name) {
    if (indexed.count(name) != 0) return withFirstPart.count(name) == 0;
    if (StackContainerItem::isScribbleName(name)) return true;
    return indexed.count(StackContainerItem::scribbleNameFromName(name)) != 0;
  };
  std::map<std::string, std::vector<std::string>> leftovers;
  std::vector<Listed> kept;
  for (auto& object : objects) {
    std::vector<std::string> parts = splitKey(object.key);
    // Files outside slice folders, such as "Office.klstack/stack.plist" with its two elements, are
    // kept whatever the indexes say.
    const bool slice = parts.size() >= 3 && sessionNumberOfSliceFolderName(parts[1]) != 0;
    if (slice && isTrace(parts[1])) {
      leftovers[parts[1]].push_back(object.key);
    } else {
      kept.push_back(std::move(object));
    }
  }
  if (!leftovers.empty()) {
    LogLine line = Logr::log(kLogDebug, "S3 slice prefixes without an index left out of the stack");
    for (const auto& [name, keys] : leftovers) Logr::log(kLogDetails, line, "prefix", PlistValue(name));
  }
  // Each listing replaces the whole set, so prefixes found by an earlier one do not linger.
  std::lock_guard<std::mutex> guard(clientLock_);
  leftovers_ = std::move(leftovers);
  return kept;
}

void StackAWSContainer::insertListedObjects(const std::vector<Listed>& objects) {
  FolderRef root = packageFolder();
  std::map<std::string, FolderRef> folderCache;
  for (const auto& object : objects) {
    std::vector<std::string> parts = splitKey(object.key);
    if (parts.size() < 2 || parts.back().empty()) continue;  // a "folder/" marker object
    const std::string name = parts.back();
    parts.pop_back();
    std::string path;
    for (const auto& part : parts) path += part + "/";
    FolderRef folder;
    if (auto cached = folderCache.find(path); cached != folderCache.end()) {
      folder = cached->second;
    } else {
      folder = root;
      // Starts at 1 because element 0 is the container's own name, which the root stands for.
      // "Office.klstack/slice_000012/000/07.data" makes slice_000012, then 000 in it, and then the
      // file 07.data; the cache spares the walk for the next file of the same folder.
      for (size_t i = 1; i < parts.size(); ++i) folder = promiseFolderWithName(parts[i], folder);
      folderCache[path] = folder;
    }
    promiseFileWithName(name, folder)->setSize(object.size);
  }
}

std::vector<std::string> StackAWSContainer::leftoverKeys() const {
  std::lock_guard<std::mutex> guard(clientLock_);
  std::vector<std::string> keys;
  for (const auto& [name, each] : leftovers_) keys.insert(keys.end(), each.begin(), each.end());
  return keys;
}

void StackAWSContainer::removeLeftovers() {
  // Works on a copy of the keys, because deleteKeys calls client(), which takes the same
  // non-recursive mutex; holding it here would deadlock. The set is cleared only after the
  // deletion succeeded, so a failed one is tried again by the next write.
  std::vector<std::string> keys = leftoverKeys();
  if (keys.empty()) return;
  deleteKeys(removalOrder(std::move(keys)), kDeleteFailure);
  std::lock_guard<std::mutex> guard(clientLock_);
  leftovers_.clear();
}

// ---- Removing and moving ----

std::vector<std::vector<std::string>> StackAWSContainer::removalOrder(std::vector<std::string> keys) {
  std::vector<std::string> firstParts;
  std::vector<std::string> indexes;
  std::vector<std::string> rest;
  for (auto& key : keys) {
    if (isFirstPartKey(splitKey(key))) {
      firstParts.push_back(std::move(key));
    } else if (isIndexKey(key)) {
      indexes.push_back(std::move(key));
    } else {
      rest.push_back(std::move(key));
    }
  }
  std::vector<std::vector<std::string>> requests;
  for (auto* each : {&firstParts, &rest, &indexes}) {
    if (!each->empty()) requests.push_back(std::move(*each));
  }
  return requests;
}

void StackAWSContainer::deleteKeys(const std::vector<std::vector<std::string>>& requests, const std::string& reason) {
  // One request after the other: the service may delete the keys of one in any order.
  for (const auto& keys : requests) {
    // The first failure ends the loop, so later groups stay untouched. With the groups of
    // removalOrder this means that an index outlives any failure among the parts.
    try {
      client()->deleteObjects(keys);
    } catch (const S3Error& e) {
      throw e.toException(reason);
    }
  }
}

void StackAWSContainer::removeItems(const std::vector<ItemRef>& items) {
  if (items.empty()) return;
  std::vector<FileRef> files;
  for (const auto& item : items) collectFiles(item, files);
  std::vector<std::string> keys;
  // The keys are taken while the items are still attached, since a container path depends on the
  // enclosing folders. Detaching waits for the deletion: if it throws, the tree stays as it was.
  for (const auto& file : files) keys.push_back(file->containerPath());
  deleteKeys(removalOrder(std::move(keys)), kDeleteFailure);
  for (const auto& item : items) item->detach();
}

void StackAWSContainer::removeItem(StackContainerItem& item) {
  removeItems({item.shared_from_this()});
}

bool StackAWSContainer::removeEmptyFolder(StackContainerFolder& folder) {
  // A folder is only a key prefix: it holds nothing once no object is listed in it.
  if (!folder.items().empty()) return false;
  folder.detach();
  return true;
}

StackContainer::ItemRef StackAWSContainer::moveItem(const ItemRef& item, FolderRef folder,
                                                    std::optional<std::string> name) {
  FolderRef from = item->enclosingFolder();
  if (!from) throw KLException(KLException::Bug, "attempted to move root containter folder");
  const std::string newName = name ? *name : item->name();
  if (!folder) folder = from;
  // A move onto itself has to end here: further down, the object would be copied to its own key
  // and that key then deleted.
  if (folder == from && newName == item->name()) return item;
  // The destination may itself be a leftover prefix, which itemNamed cannot see; its old parts
  // would otherwise mix with the copied ones.
  removeLeftovers();
  ItemRef replaced = folder->itemNamed(newName);
  // A folder in the way is deleted first, as objects with no counterpart in the source would
  // survive the copy. A file needs no deletion, because the copy overwrites its key.
  if (replaced && replaced->isFolder()) {
    removeItem(*replaced);
    replaced = nullptr;
  }

  const std::string source = item->containerPath();
  const std::string destination = folder->containerPath() + "/" + newName;
  std::vector<FileRef> files;
  collectFiles(item, files);
  // The index last: the new prefix counts only once every part is there.
  std::stable_partition(files.begin(), files.end(), [](const FileRef& file) { return file->name() != kSliceIndexName; });
  std::vector<std::string> oldKeys;
  try {
    for (const auto& file : files) {
      const std::string oldKey = file->containerPath();
      // Keeps what follows the source path: "Office.klstack/slice_000004_scribble/000/00.data"
      // leaves "/000/00.data", which is put after "Office.klstack/slice_000004". For a single file
      // nothing is left, and the destination is the whole key.
      client()->copyObject(oldKey, destination + oldKey.substr(source.size()));
      oldKeys.push_back(oldKey);
    }
  } catch (const S3Error& e) {
    throw e.toException(kMoveFailure);
  }
  // Reached only when every copy succeeded, so the source is not touched before the destination is
  // complete. A failure here leaves the item at its old place in the tree.
  deleteKeys(removalOrder(std::move(oldKeys)), kMoveFailure);
  if (replaced) replaced->detach();  // its object now holds the moved file
  return StackContainer::moveItem(item, folder, newName);
}

// ---- Streams ----

std::shared_ptr<StackFileStream> StackAWSContainer::startReadingFile(const FileRef& file) {
  return StackAWSStream::forReading(client(), file);
}

std::shared_ptr<StackFileStream> StackAWSContainer::startWritingFile(const FileRef& file) {
  // Has to precede the upload: a new slice may use the same scribble prefix as a cut one, whose
  // old parts would join it, and a later clean-up by the recorded keys could delete newly written
  // objects.
  removeLeftovers();
  return StackAWSStream::forWriting(client(), file);
}

}  // namespace kavrell
