#include "catalog/metadata/MetadataPorter.h"

#include <atomic>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "foundation/WBCachedPreferences.h"

namespace kavrell {

namespace {

constexpr int kDebugClass = 9;
constexpr int kDetailsClass = 7;
constexpr int kWarningClass = 4;
constexpr const char* kHelperDomain = "com.kavrell.helper";
constexpr const char* kIsolateKey = "KLIsolateLSCallsInSeparateProcess";

std::string lastComponent(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return {};
  size_t start = path.find_last_of('/', end);
  return path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

bool hasParentComponent(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// A failed look-up is worth a line unless the item is simply missing or out of bounds.
void logQueryFailure(const char* message, const std::string& path, int error) {
  if (error == EPERM || error == ENOENT) return;
  LogLine line = Logr::log(kDebugClass, message);
  Logr::log(kDetailsClass, line, "POSIXErr", PlistValue(int64_t(error)));
  Logr::log(kDetailsClass, line, "path", PlistValue(path));
}

void runTask(const std::function<void(MetadataService&)>& block, MetadataService& service) {
  try {
    block(service);
  } catch (const std::exception& e) {
    Logr::log(kDebugClass, e);
  }
}

}  // namespace

// ---- MetadataService ----

MetadataService::MetadataService() : asyncIconQueue_(DispatchQueue::serial("metadata.icon")) {}

MetadataService::~MetadataService() { drainAsyncIcons(); }

void MetadataService::setOriginalMountpointPath(const std::optional<std::string>& path) {
  std::lock_guard<std::mutex> guard(pathLock_);
  originalMountpoint_ = path;
  lastPath_.reset();
}

std::string MetadataService::urlForPath(const std::string& path) {
  std::lock_guard<std::mutex> guard(pathLock_);
  if (lastPath_ && *lastPath_ == path) return lastURL_;
  std::string resolved = path;
  if (originalMountpoint_ && (path.empty() || path[0] != '/')) {
    if (path.empty()) {
      resolved = *originalMountpoint_;
    } else if (hasParentComponent(path)) {
      // A relative path never leaves the mount point: it names nothing.
      resolved.clear();
    } else {
      resolved = *originalMountpoint_;
      if (resolved.empty() || resolved.back() != '/') resolved += '/';
      resolved += path;
    }
  }
  lastPath_ = path;
  lastURL_ = resolved;
  return resolved;
}

void MetadataService::queryReadableForPath(const std::string& path, const std::function<void(bool)>& reply) {
  std::string resolved = urlForPath(path);
  // access() checks the real ids, which the porter thread has made the working user's.
  reply(!resolved.empty() && access(resolved.c_str(), R_OK) == 0);
}

void MetadataService::queryIconForPath(const std::string& path, const IconReply& reply) {
  reply(iconForResolvedPath(urlForPath(path)));
}

std::optional<IconDataBySize> MetadataService::iconForResolvedPath(const std::string& resolved) {
  (void)resolved;
  return std::nullopt;
}

void MetadataService::queryDisplayNameForPath(const std::string& path, const TextReply& reply) {
  (void)urlForPath(path);
  reply(std::nullopt);
}

uint32_t itemInfoFlagsFor(uint32_t fileType, const std::string& name) {
  uint32_t flags = 0;
  if (S_ISDIR(fileType)) {
    flags = kItemInfoIsContainer;
  } else if (S_ISLNK(fileType)) {
    flags = kItemInfoIsPlainFile | kItemInfoIsSymlink;
  } else if (S_ISREG(fileType)) {
    flags = kItemInfoIsPlainFile;
  }
  // Desktops hide names that begin with "." (the root "/" has no name and is shown).
  if (!name.empty() && name[0] == '.') flags |= kItemInfoIsInvisible;
  return flags;
}

void MetadataService::queryLSFlagsForPath(const std::string& path, const std::function<void(uint32_t)>& reply) {
  std::string resolved = urlForPath(path);
  struct stat st;
  if (resolved.empty() || lstat(resolved.c_str(), &st) != 0) {
    if (!resolved.empty()) logQueryFailure("could not obtain launch services flags", path, errno);
    reply(0);
    return;
  }
  reply(itemInfoFlagsFor(st.st_mode, lastComponent(resolved)));
}

void MetadataService::queryKindForPath(const std::string& path, const TextReply& reply) {
  (void)urlForPath(path);
  reply(std::nullopt);
}

bool MetadataService::asyncIconPending(const std::string& path) {
  std::lock_guard<std::mutex> guard(asyncIconLock_);
  return asyncIconPaths_.count(path) != 0;
}

void MetadataService::queryAsyncIconForPath(const std::string& path, IconReply reply) {
  {
    std::lock_guard<std::mutex> guard(asyncIconLock_);
    asyncIconPaths_.insert(path);
  }
  std::string resolved = urlForPath(path);
  asyncIconQueue_.async([this, path, resolved, reply = std::move(reply)] {
    if (!asyncIconPending(path)) {
      reply(std::nullopt);
      return;
    }
    std::optional<IconDataBySize> icon = iconForResolvedPath(resolved);
    if (!asyncIconPending(path)) {
      reply(std::nullopt);
      return;
    }
    reply(icon);
    cancelAsyncIconForPath(path);
  });
}

void MetadataService::cancelAsyncIconForPath(const std::string& path) {
  std::lock_guard<std::mutex> guard(asyncIconLock_);
  asyncIconPaths_.erase(path);
}

void MetadataService::barrierWithCompletion(const std::function<void()>& completion) { completion(); }

void MetadataService::drainAsyncIcons() { asyncIconQueue_.sync([] {}); }

// ---- MetadataPorterThread ----

namespace {

// Changes the ids of the calling thread only: the raw system calls act on one thread,
// where the C library's wrappers would change every thread of the process.
bool switchThreadToUser(uid_t user, gid_t group) {
  std::vector<gid_t> groups = Process::groupsOfUser(user, group);
  if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return false;
  if (syscall(SYS_setresgid, group, group, group) != 0) return false;
  return syscall(SYS_setresuid, user, user, user) == 0;
}

}  // namespace

MetadataPorterThread::MetadataPorterThread() : MetadataPorterThread(Process::userID(), Process::groupID()) {}

MetadataPorterThread::MetadataPorterThread(uid_t user, gid_t group) : user_(user), group_(group) {
  thread_ = std::thread([this] { localThread(); });
  std::unique_lock<std::mutex> guard(stateLock_);
  started_.wait(guard, [this] { return running_; });
}

MetadataPorterThread::~MetadataPorterThread() {
  tasks_.kill();
  if (thread_.joinable()) thread_.join();
}

void MetadataPorterThread::performMetadataTasks(std::function<void(MetadataService&)> block) {
  tasks_.push(std::make_shared<std::function<void(MetadataService&)>>(std::move(block)));
}

bool MetadataPorterThread::answersAsProcess() const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return processIds_;
}

bool MetadataPorterThread::switchedToUser() const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return switched_;
}

void MetadataPorterThread::localThread() {
  const bool processIds = geteuid() == user_ && getegid() == group_;
  bool switched = processIds;
  if (!switched && geteuid() == 0) {
    switched = switchThreadToUser(user_, group_);
    if (!switched) {
      Logr::logFormat(kWarningClass, nullptr, "Unable to switch metadata thread to regular user (UID=%u)",
                      unsigned(user_));
    }
  }
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    switched_ = switched;
    processIds_ = processIds;
    running_ = true;
  }
  started_.notify_all();
  while (auto task = tasks_.pop()) runTask(*task, service_);
}

// ---- MetadataPorter ----

namespace {

struct PorterState {
  std::mutex lock;
  MetadataPorter::Road road = MetadataPorter::Road::None;
  std::unique_ptr<MetadataPorterThread> thread;
  std::shared_ptr<MetadataService> local;
  std::shared_ptr<MetadataServerRoad> serverRoad;
  std::optional<std::string> mountpoint;
  bool mountpointSent = false;
  std::optional<bool> privilegedOverride;
  // Mount points queued to the porter thread and not yet taken by its service.
  std::atomic<int> mountpointsInFlight{0};
};

PorterState& porter() {
  static PorterState* state = new PorterState;  // lives for the process: tasks may run during exit
  return *state;
}

}  // namespace

namespace {

bool isolatesInServer() {
  return WBCachedPreferences::sharedPreferences()->boolForKey(kIsolateKey, kHelperDomain, true);
}

void settleOnThread(PorterState& state) {
  state.thread = std::make_unique<MetadataPorterThread>();
  state.road = MetadataPorter::Road::Thread;
}

// Settles the road on first use, and again after a server has gone. Holds state.lock.
void settleRoad(PorterState& state) {
  if (state.road != MetadataPorter::Road::None) return;
  state.mountpointSent = false;
  if (state.privilegedOverride.value_or(Process::isPrivileged())) {
    if (state.serverRoad && isolatesInServer() && state.serverRoad->startRemoteMetadataService()) {
      state.road = MetadataPorter::Road::Server;
    } else {
      settleOnThread(state);
    }
  } else {
    state.local = std::make_shared<MetadataService>();
    state.road = MetadataPorter::Road::Local;
  }
}

// The metadata server's service, with the mount point handed over, on the server's
// road; null on the others. A server that has gone is replaced by a new one; a new one
// that is gone at once leaves the porter thread for the rest of the process. Holds state.lock.
std::shared_ptr<MetadataService> serverServiceReady(PorterState& state) {
  settleRoad(state);
  for (int starts = 0; state.road == MetadataPorter::Road::Server; ++starts) {
    if (std::shared_ptr<MetadataService> service = state.serverRoad->connectedService()) {
      if (!state.mountpointSent) {
        service->setOriginalMountpointPath(state.mountpoint);
        state.mountpointSent = true;
      }
      return service;
    }
    state.road = MetadataPorter::Road::None;
    if (starts == 0) {
      settleRoad(state);
    } else {
      settleOnThread(state);
    }
  }
  return nullptr;
}

// The in-process service, with the mount point handed over, when the road is local;
// null on the porter thread's road. Holds state.lock. The local service takes a new
// mount point at once, so a block run here or queued later resolves against it.
std::shared_ptr<MetadataService> localServiceReady(PorterState& state) {
  if (state.road != MetadataPorter::Road::Local) return nullptr;
  if (!state.mountpointSent) {
    state.local->setOriginalMountpointPath(state.mountpoint);
    state.mountpointSent = true;
  }
  return state.local;
}

}  // namespace

void MetadataPorter::performMetadataTasks(std::function<void(MetadataService&)> block) {
  PorterState& state = porter();
  std::unique_lock<std::mutex> guard(state.lock);
  if (std::shared_ptr<MetadataService> server = serverServiceReady(state)) {
    // Unlocked, so that other threads' tasks are not held up by this one's round trip.
    std::shared_ptr<MetadataServerRoad> road = state.serverRoad;
    guard.unlock();
    runTask(block, *server);
    road->awaitReplies();
    return;
  }
  if (std::shared_ptr<MetadataService> service = localServiceReady(state)) {
    DispatchQueue::global().async([service, block = std::move(block)] { runTask(block, *service); });
    return;
  }
  // Queued under the lock, so a mount point set meanwhile reaches the thread in order.
  if (!state.mountpointSent) {
    ++state.mountpointsInFlight;
    state.thread->performMetadataTasks([&state, mountpoint = state.mountpoint](MetadataService& service) {
      service.setOriginalMountpointPath(mountpoint);
      --state.mountpointsInFlight;
    });
    state.mountpointSent = true;
  }
  state.thread->performMetadataTasks(std::move(block));
}

bool MetadataPorter::performMetadataTasksInPlace(std::function<void(MetadataService&)> block,
                                                 std::chrono::milliseconds timeout) {
  std::shared_ptr<MetadataService> local;
  MetadataService* service = nullptr;
  {
    PorterState& state = porter();
    std::lock_guard<std::mutex> guard(state.lock);
    // The server's road runs every block on the calling thread already (below).
    if (!serverServiceReady(state)) {
      local = localServiceReady(state);
      service = local.get();
      // The porter thread's service answers the same on this thread when the thread kept
      // the process's own ids, once it holds the newest mount point.
      if (!service && state.thread->answersAsProcess() && state.mountpointSent && state.mountpointsInFlight == 0) {
        service = &state.thread->localService();
      }
    }
  }
  if (!service) return performMetadataTasks(std::move(block), timeout);
  runTask(block, *service);
  return true;
}

bool MetadataPorter::performMetadataTasks(std::function<void(MetadataService&)> block,
                                          std::chrono::milliseconds timeout) {
  struct Completion {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
  };
  auto completion = std::make_shared<Completion>();
  performMetadataTasks([completion, block = std::move(block)](MetadataService& service) {
    runTask(block, service);
    std::lock_guard<std::mutex> guard(completion->lock);
    completion->finished = true;
    completion->done.notify_all();
  });
  std::unique_lock<std::mutex> guard(completion->lock);
  return completion->done.wait_for(guard, timeout, [&] { return completion->finished; });
}

void MetadataPorter::setOriginMountpointPath(const std::optional<std::string>& path) {
  PorterState& state = porter();
  std::lock_guard<std::mutex> guard(state.lock);
  state.mountpoint = path;
  state.mountpointSent = false;
}

const std::optional<std::string> MetadataPorter::originMountpointPath() {
  PorterState& state = porter();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.mountpoint;
}

void MetadataPorter::setServerRoad(std::shared_ptr<MetadataServerRoad> road) {
  PorterState& state = porter();
  std::lock_guard<std::mutex> guard(state.lock);
  state.serverRoad = std::move(road);
}

void MetadataPorter::terminate() {
  PorterState& state = porter();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.road == Road::Server) state.serverRoad->terminate();
  if (state.thread) state.thread->performMetadataTasks([](MetadataService& service) { service.terminate(); });
}

MetadataPorter::Road MetadataPorter::road() {
  PorterState& state = porter();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.road;
}

void MetadataPorter::resetForTesting(std::optional<bool> privileged) {
  PorterState& state = porter();
  std::unique_ptr<MetadataPorterThread> thread;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    thread = std::move(state.thread);
    state.local.reset();
    state.road = Road::None;
    state.mountpoint.reset();
    state.mountpointSent = false;
    state.privilegedOverride = privileged;
  }
  thread.reset();  // runs what was queued, then ends the thread
  state.mountpointsInFlight = 0;
}

}  // namespace kavrell
