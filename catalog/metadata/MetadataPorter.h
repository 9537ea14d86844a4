// MetadataPorter and MetadataService: the item-information service a capture asks
// whether an item is readable to the working user, for its icon, its shown name, its
// item-information flags and its kind text.
//
// Linux has no session process that knows how a desktop shows an item, so the service
// answers from the item itself: readable as the thread's own user and groups (the
// porter thread takes the working user's ids), no icon of its own (desktop icon themes
// are not read; the capture then shows and stores the generic icon), no shown name of
// its own (the file name is shown), no kind text, and the flags that describe what the
// item is (a plain file, a folder as a container, a symbolic link, invisible when the
// name begins with ".").
//
// Paths that do not begin with "/" are resolved against the origin mount point (the live
// mount point of a volume whose snapshot is captured); the empty path is that folder.
//
// Replies: every query but the asynchronous icon replies inside the call (a metadata
// server's proxy replies on its connection's thread, before the porter's task returns),
// so the replies for one path arrive in the order asked; the asynchronous icon replies
// later on the serial queue "metadata.icon" (none when it was cancelled first).
//
// Threads: a service may be used from several threads at once (its path cache and the
// set of pending icons are locked).
#pragma once

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "foundation/BlockingFIFO.h"
#include "catalog/metadata/DisplayInfo.h"
#include "catalog/metadata/IconPackage.h"
#include "platform/Dispatch.h"

namespace kavrell {

// Item-information flags the service answers (the bits the display information keeps).
enum ItemInfoFlags : uint32_t {
  kItemInfoIsPlainFile = DisplayInfo::kPlainFile,
  kItemInfoIsContainer = DisplayInfo::kContainer,
  kItemInfoIsSymlink = DisplayInfo::kSymlink,
  kItemInfoIsInvisible = DisplayInfo::kInvisible,
};

// The item-information flags of an item of the kind `fileType` (the S_IFMT bits of its
// mode) named `name`: what queryLSFlagsForPath answers once it has looked at the item.
uint32_t itemInfoFlagsFor(uint32_t fileType, const std::string& name);

class MetadataService {
 public:
  using IconReply = std::function<void(const std::optional<IconDataBySize>&)>;
  using TextReply = std::function<void(const std::optional<std::string>&)>;

  MetadataService();
  virtual ~MetadataService();
  MetadataService(const MetadataService&) = delete;
  MetadataService& operator=(const MetadataService&) = delete;

  // Whether the item may be read by the calling thread's user; false when it cannot be looked at.
  virtual void queryReadableForPath(const std::string& path, const std::function<void(bool)>& reply);
  // The item's own icon images by size; none on Linux.
  virtual void queryIconForPath(const std::string& path, const IconReply& reply);
  // The name the item is shown by; none when it is shown by its file name.
  virtual void queryDisplayNameForPath(const std::string& path, const TextReply& reply);
  // The item-information flags; 0 when the item cannot be looked at.
  virtual void queryLSFlagsForPath(const std::string& path, const std::function<void(uint32_t)>& reply);
  // The kind text; none on Linux.
  virtual void queryKindForPath(const std::string& path, const TextReply& reply);
  // The icon, answered later on "metadata.icon" without blocking the caller; none when
  // cancelled before it was answered.
  virtual void queryAsyncIconForPath(const std::string& path, IconReply reply);
  virtual void cancelAsyncIconForPath(const std::string& path);
  // Replies at once (after every earlier reply of this caller).
  virtual void barrierWithCompletion(const std::function<void()>& completion);
  // Nothing to end inside the engine; a metadata server's service ends its process.
  virtual void terminate() {}

  // The folder that relative paths are resolved against from now on (none: paths are used as given).
  virtual void setOriginalMountpointPath(const std::optional<std::string>& path);
  // The absolute path a query's path stands for (see the file comment).
  std::string urlForPath(const std::string& path);

  // Waits until every asynchronous icon queued so far has replied (tests, shutdown).
  void drainAsyncIcons();

 protected:
  // The icon of the resolved path (none on Linux); called outside every lock.
  virtual std::optional<IconDataBySize> iconForResolvedPath(const std::string& resolved);

 private:
  bool asyncIconPending(const std::string& path);

  std::mutex pathLock_;
  std::optional<std::string> originalMountpoint_;
  std::optional<std::string> lastPath_;
  std::string lastURL_;

  std::mutex asyncIconLock_;
  std::set<std::string> asyncIconPaths_;
  DispatchQueue asyncIconQueue_;
};

// The dedicated thread on which a privileged engine answers item-information questions
// with the working user's ids. The thread changes its OWN user and group ids only (the
// rest of the process stays privileged). Tasks run in the order queued; a push waits
// while 6 tasks are pending. Destroying the object lets the queued tasks run, then ends
// and joins the thread. Any thread may queue tasks.
class MetadataPorterThread {
 public:
  // Takes the ids of the given user (and its groups) on the thread when the process is privileged.
  MetadataPorterThread(uid_t user, gid_t group);
  MetadataPorterThread();  // the process's working user
  ~MetadataPorterThread();
  MetadataPorterThread(const MetadataPorterThread&) = delete;
  MetadataPorterThread& operator=(const MetadataPorterThread&) = delete;

  void performMetadataTasks(std::function<void(MetadataService&)> block);
  MetadataService& localService() { return service_; }
  // Whether the thread runs with the user's ids (false until it has started, or when the switch failed).
  bool switchedToUser() const;
  // Whether the user's ids are the process's own, so that the thread kept them and its
  // service answers the same on any thread of the process.
  bool answersAsProcess() const;

 private:
  void localThread();

  uid_t user_;
  gid_t group_;
  MetadataService service_;
  // With capacity 5 the push that finds 5 queued adds the sixth and marks the queue
  // full: at most 6 tasks wait.
  BlockingFIFO<std::shared_ptr<std::function<void(MetadataService&)>>> tasks_{5};
  mutable std::mutex stateLock_;
  std::condition_variable started_;
  bool running_ = false;
  bool switched_ = false;
  bool processIds_ = false;
  std::thread thread_;
};

// The road to a metadata server: a process of the working user that answers for this
// engine. The helper runtime registers it at start-up (this library reaches no other
// process). Called under the porter's lock.
class MetadataServerRoad {
 public:
  virtual ~MetadataServerRoad() = default;
  // Starts a server for the running command and links to it; false when it cannot.
  virtual bool startRemoteMetadataService() = 0;
  // The server's service while its link is up or a ping comes back; null once it has
  // gone. Its replies come on another thread.
  virtual std::shared_ptr<MetadataService> connectedService() = 0;
  // Returns once the server has replied to everything sent before (or did not answer
  // in time), the asynchronous icon excepted: a block's replies have come when the
  // porter returns, as on the other roads.
  virtual void awaitReplies() = 0;
  // Tells the server to end, if there is one.
  virtual void terminate() = 0;
};

// The one door through which engine code asks item-information questions. A privileged
// (root) engine asks a metadata server of the working user when the setting
// KLIsolateLSCallsInSeparateProcess (domain com.kavrell.helper, on by default) is on and
// a server road is registered and starts one; otherwise, or once a start has failed, it
// asks the porter thread for the rest of the process. Any other engine asks a service in
// itself (blocks run on the global queue). A server that has gone is replaced by a new
// one at the next task.
//
// Blocks run LATER on another thread (on the server's road, and performMetadataTasksInPlace
// on the local road, they run at once on the calling thread): a caller that waits for the replies must hand the
// block only what outlives the wait (values, or shared_ptrs), since a block whose wait
// timed out still runs. Exceptions of a block are logged and end only that block.
//
// Threads: every operation may be called from any thread.
class MetadataPorter {
 public:
  enum class Road { None, Server, Thread, Local };

  // The road to metadata servers (none: privileged engines use the porter thread).
  static void setServerRoad(std::shared_ptr<MetadataServerRoad> road);

  // Runs the block with the service of the working user (see above).
  static void performMetadataTasks(std::function<void(MetadataService&)> block);
  // The same, then waits until the block has returned, at most the timeout; false when
  // it timed out (the block still runs later).
  static bool performMetadataTasks(std::function<void(MetadataService&)> block, std::chrono::milliseconds timeout);
  // The same as the waiting form, but the block runs on the calling thread (and true is
  // answered) where that answers the same: on the server's and the local road, and on the porter
  // thread's road when that thread kept the process's own ids and its service holds
  // the newest mount point. Otherwise it queues and waits as above.
  static bool performMetadataTasksInPlace(std::function<void(MetadataService&)> block,
                                          std::chrono::milliseconds timeout);
  // The folder relative paths are resolved against from now on; handed to the service before its next task.
  static void setOriginMountpointPath(const std::optional<std::string>& path);
  static const std::optional<std::string> originMountpointPath();
  // Sends terminate to the service: a metadata server ends, nothing ends inside the engine.
  static void terminate();
  // The road settled on (None before the first task).
  static Road road();

  // Drops the settled service (waiting for its queued tasks) so that the next task
  // chooses again, deciding as if privileged or not (none: as the process is). Tests only.
  static void resetForTesting(std::optional<bool> privileged = std::nullopt);
};

}  // namespace kavrell
