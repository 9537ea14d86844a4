/*
 * Serves bookmark, keychain and script requests that arrive as switchboard notifications. A
 * handler parses the dictionary on the delivering thread, then moves to the work queue, where the
 * command is verified before anything is done for it. Keychain answers are posted straight from
 * there. Resolutions and scripts hop to the main queue to set up a repeating status, back to the
 * work queue for the slow part, and to the main queue again to end the timer and post the result.
 * Queued blocks hold a shared reference to the object, so it outlives them.
 */
#include "monitor/model/SessionServices.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "foundation/Logr.h"
#include "foundation/WBBookmarkPath.h"
#include "ipc/CommandScriptExecutor.h"
#include "platform/Dispatch.h"
#include "platform/Utf8.h"

namespace kavrell {

namespace sr = session_request;

namespace {

class DispatchSessionTimer : public SessionTimer {
 public:
  explicit DispatchSessionTimer(DispatchTimer timer) : timer_(std::move(timer)) {}
  void invalidate() override { timer_.cancel(); }

 private:
  DispatchTimer timer_;
};

class MainQueueTimers : public SessionTimers {
 public:
  std::shared_ptr<SessionTimer> repeating(std::chrono::seconds interval, std::function<void()> fire) override {
    return std::make_shared<DispatchSessionTimer>(
        DispatchTimer::repeating(DispatchQueue::main(), interval, interval, std::move(fire)));
  }
};

// Tests the two write bits 022: mode 0722 gives true, 0755 and 0700 give false.
bool writableByOthers(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Needs a path with a slash in it, which scriptFileRefusal ensures by checking for an absolute
// path first. "/opt/pre.sh" gives "/opt"; "/pre.sh" has its only slash at 0 and gives "/" instead
// of an empty string.
std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::shared_ptr<SessionTimers> SessionTimers::onMainQueue() { return std::make_shared<MainQueueTimers>(); }

// Fills in only the resolver, the two queues and the timers. The switchboard, verification and
// keychain are used without a null check, so the caller must supply them.
SessionServices::SessionServices(Ports ports) : ports_(std::move(ports)) {
  if (!ports_.resolveBookmark) ports_.resolveBookmark = standardResolver(nullptr);
  if (!ports_.main) ports_.main = [](std::function<void()> block) { DispatchQueue::main().async(std::move(block)); };
  if (!ports_.work) ports_.work = [](std::function<void()> block) { DispatchQueue::global().async(std::move(block)); };
  if (!ports_.timers) ports_.timers = SessionTimers::onMainQueue();
}

// The constructor is private, out of reach of std::make_shared, hence the plain new. Shared
// ownership from the start is what lets weak_from_this and shared_from_this work in the other
// methods.
std::shared_ptr<SessionServices> SessionServices::make(Ports ports) {
  return std::shared_ptr<SessionServices>(new SessionServices(std::move(ports)));
}

SessionServices::BookmarkResolver SessionServices::standardResolver(std::shared_ptr<SessionVolumeMounting> mounting) {
  return [mounting](const PlistData& bookmark) -> Resolution {
    try {
      auto path = WBBookmarkPath::makeWithBookmark(bookmark, std::nullopt, 0);
      if (!path) return {};
      bool resolved = path->resolveWithOptions(0);
      // A second attempt is made only after a mount that reported success; without a mounter, or
      // without a volume UUID in the bookmark, the first result stands.
      if (!resolved && mounting) {
        const PlistValue uuid = path->bookmarkPropertyForKey("NSURLVolumeUUIDStringKey");
        if (uuid.string() && !uuid.string()->empty() && mounting->mountVolumeWithUUID(*uuid.string()))
          resolved = path->resolveWithOptions(0);
      }
      struct stat info {};
      const std::string found = path->cPath();
      // The path is returned even when the item is missing, so a failure can still say where the
      // bookmark pointed. lstat does not follow links, so a symbolic link counts as there even if
      // its target is gone.
      return {found, resolved && ::lstat(found.c_str(), &info) == 0};
    } catch (const std::exception&) {
      // A bookmark that makes the library throw becomes an ordinary unresolved result, so the
      // caller still posts an answer and ends its timer.
      return {};
    }
  };
}

// Gives the first reason that applies. The script is examined with lstat, so a symbolic link is
// refused as not regular. The folder is examined with stat, so if it is reached through a link,
// the permissions of the real folder count.
std::optional<std::string> SessionServices::scriptFileRefusal(const std::string& path, uid_t user) {
  struct stat info {};
  if (path.empty() || path.front() != '/') return "script path is not absolute";
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return "script is not a regular file";
  if (info.st_uid != user && info.st_uid != 0) return "script belongs to another user";
  if (writableByOthers(info)) return "script may be changed by others";
  struct stat folder {};
  if (::stat(folderOf(path).c_str(), &folder) != 0 || writableByOthers(folder))
    return "script's folder may be changed by others";
  return std::nullopt;
}

// Must be called on an object owned by a shared_ptr. The observers hold only a weak reference, so
// a subscription does not keep the services alive; each delivery locks it for the length of the
// handler, and does nothing once the object is gone.
void SessionServices::start() {
  std::weak_ptr<SessionServices> weak = weak_from_this();
  auto forward = [weak](void (SessionServices::*handler)(const PlistDictionary&)) {
    return [weak, handler](const PlistDictionary& userInfo) {
      if (auto self = weak.lock()) ((*self).*handler)(userInfo);
    };
  };
  ports_.switchboard->addObserver("monitor.session.bookmark", sr::kBookmarkResolutionRequest, sr::kCommandSource,
                                  forward(&SessionServices::bookmarkResolutionRequested));
  ports_.switchboard->addObserver("monitor.session.keychain", sr::kKeychainPasswordRequest, sr::kCommandSource,
                                  forward(&SessionServices::keychainPasswordRequested));
  ports_.switchboard->addObserver("monitor.session.script", sr::kRunCommandScript, "",
                                  forward(&SessionServices::runScriptRequested));
}

// The prefix covers the cancel observers that running scripts add under their own command
// identifiers. Work already queued is not withdrawn: it holds its own reference and still posts
// its answer.
void SessionServices::stop() {
  ports_.switchboard->removeObserver("monitor.session.bookmark");
  ports_.switchboard->removeObserver("monitor.session.keychain");
  ports_.switchboard->removeObserver("monitor.session.script");
  ports_.switchboard->removeObserversWithPrefix(kCancelObserverPrefix);
}

// Only logs. The caller must post the failure answer itself, in the form its kind of request
// expects.
void SessionServices::refuse(const char* request, const std::string& commandID, const std::string& reason) {
  Logr::logFormat(kLogCaution, nullptr, "Refused %s for command %s: %s", request,
                  commandID.empty() ? "(none)" : commandID.c_str(), reason.c_str());
}

// ---- Bookmarks ----

void SessionServices::postResolution(const std::string& commandID, int status, const std::optional<std::string>& path) {
  PlistDictionary answer{{"CommandID", PlistValue(commandID)}, {"ResolutionStatus", PlistValue(status)}};
  // Status 0 means resolved, 1 failed and 2 still working. A failure may carry a path, when the
  // bookmark gave one; a progress status does not.
  if (path && status != 2) answer["RepositoryPath"] = PlistValue(*path);
  ports_.switchboard->postNotification(sr::kBookmarkRequestResolved, sr::kMonitorSource, answer);
}

void SessionServices::bookmarkResolutionRequested(const PlistDictionary& userInfo) {
  auto request = sr::bookmarkResolution(userInfo);
  if (!request) {
    // The identifier is read again on its own, because a request with a bad bookmark may still
    // name a command that is waiting for an answer.
    const auto commandID = sr::commandIdentifierOf(userInfo);
    refuse("bookmark resolution", commandID.value_or(""), "malformed request");
    if (commandID) postResolution(*commandID, 1, std::nullopt);
    return;
  }
  auto self = shared_from_this();
  ports_.work([self, request = std::move(*request)] {
    if (auto refusal = self->ports_.verification->refusal(request.commandID)) {
      self->refuse("bookmark resolution", request.commandID, *refusal);
      self->postResolution(request.commandID, 1, std::nullopt);
      return;
    }
    self->resolveVerified(request);
  });
}

void SessionServices::resolveVerified(const BookmarkResolutionRequest& request) {
  auto self = shared_from_this();
  ports_.main([self, request] {
    const std::string commandID = request.commandID;
    // The timer is made before the first status is posted, so whoever sees that status can count
    // on the repeats. The first repeat is due 150 s later, hence the separate post at once.
    auto timer = self->ports_.timers->repeating(kResolutionStatusInterval,
                                                [self, commandID] { self->postResolution(commandID, 2, std::nullopt); });
    self->postResolution(commandID, 2, std::nullopt);
    self->ports_.work([self, request, timer] {
      const Resolution resolution = self->ports_.resolveBookmark(request.bookmarkData);
      if (!resolution.resolved)
        Logr::debugFormat("%s could not resolve repository reference for command %s",
                          "-[MonitorApplicationDelegate command:requestsResolutionOfRepository:]",
                          request.commandID.c_str());
      // Invalidating and answering in one main-queue block keeps a late status 2 from following
      // the final answer.
      self->ports_.main([self, commandID = request.commandID, resolution, timer] {
        timer->invalidate();
        self->postResolution(commandID, resolution.resolved ? 0 : 1, resolution.path);
      });
    });
  });
}

// ---- Keychain ----

void SessionServices::keychainPasswordRequested(const PlistDictionary& userInfo) {
  auto request = sr::keychainPassword(userInfo);
  if (!request) {
    const auto commandID = sr::commandIdentifierOf(userInfo);
    refuse("keychain password", commandID.value_or(""), "malformed request");
    // The answer is addressed by using the command identifier as its source; an empty dictionary
    // means no password.
    if (commandID) ports_.switchboard->postNotification(sr::kKeychainPasswordResponse, *commandID, {});
    return;
  }
  auto self = shared_from_this();
  ports_.work([self, request = std::move(*request)] {
    // Stays empty on refusal, on a failed lookup and on a password that is not UTF-8, so the
    // command cannot tell these apart.
    PlistDictionary answer;
    if (auto refusal = self->ports_.verification->refusal(request.commandID)) {
      self->refuse("keychain password", request.commandID, *refusal);
    } else {
      KeychainLookup lookup = self->ports_.keychain->findGenericPassword(kKeychainService, request.account);
      if (!lookup.succeeded()) {
        Logr::debugFormat("%s could not retrieve password from keychain for command %s: %s",
                          "-[MonitorApplicationDelegate requestKeychainPasswordOfAccount:forCommand:]",
                          request.commandID.c_str(), Keychain::statusText(lookup.status()).c_str());
      } else if (isValidUTF8(lookup.password())) {
        // The password travels under the key "Account", which the receiver has to expect.
        answer["Account"] = PlistValue(lookup.password());
      }
    }
    self->ports_.switchboard->postNotification(sr::kKeychainPasswordResponse, request.commandID, answer);
  });
}

// ---- Scripts ----

void SessionServices::postScriptStatus(const std::string& commandID, std::optional<bool> success) {
  PlistDictionary status{{"CommandID", PlistValue(commandID)}};
  // Tests whether a result is present, not whether it is true: false is posted as a failure, while
  // none leaves the key out and means still running.
  if (success) status["ScriptSuccess"] = PlistValue(*success);
  ports_.switchboard->postNotification(sr::kCommandScriptStatus, sr::kMonitorSource, status);
}

void SessionServices::runScriptRequested(const PlistDictionary& userInfo) {
  auto request = sr::commandScript(userInfo);
  // This reader gives none only for an unusable identifier, so there is no command to send a
  // failure to.
  if (!request) {
    refuse("script", "", "malformed request");
    return;
  }
  auto self = shared_from_this();
  ports_.work([self, request = std::move(*request)] {
    std::optional<std::string> refusal = self->ports_.verification->refusal(request.commandID);
    if (!refusal && !request.scriptPath) refusal = "script path does not unarchive";
    // The order matters: a missing path has already set a refusal above, so the dereference is
    // reached only with a path present.
    if (!refusal) refusal = scriptFileRefusal(*request.scriptPath, self->ports_.user);
    if (refusal) {
      self->refuse("script", request.commandID, *refusal);
      self->postScriptStatus(request.commandID, false);
      return;
    }
    self->runVerified(request);
  });
}

void SessionServices::runVerified(const CommandScriptRequest& request) {
  auto self = shared_from_this();
  ports_.main([self, request] {
    const std::string commandID = request.commandID;
    auto executor = std::make_shared<CommandScriptExecutor>(*request.scriptPath, int32_t(request.scriptType));
    executor->setEnvironment(request.environment);
    auto timer = self->ports_.timers->repeating(kScriptStatusInterval,
                                                [self, commandID] { self->postScriptStatus(commandID, std::nullopt); });
    const std::string observer = kCancelObserverPrefix + commandID;
    std::weak_ptr<CommandScriptExecutor> weakExecutor = executor;
    // Added before the first status, so a command that has heard of its script can already cancel
    // it. The identifier in the observer's name keeps scripts of different commands apart.
    self->ports_.switchboard->addObserver(observer, sr::kCancelCommandScript, "",
                                          [weakExecutor, commandID](const PlistDictionary& userInfo) {
                                            // All running scripts listen for the same
                                            // notification, so each must ignore cancels meant for
                                            // another. A cancel without a usable identifier
                                            // matches none.
                                            if (sr::commandIdentifierOf(userInfo) != commandID) return;
                                            if (auto running = weakExecutor.lock()) running->cancel();
                                          });
    self->postScriptStatus(commandID, std::nullopt);
    self->ports_.work([self, executor, timer, observer, commandID] {
      executor->execute();
      const bool success = executor->success();
      // Removed before the final status is queued, so by the time a command sees the result its
      // cancel observer is gone.
      self->ports_.switchboard->removeObserver(observer);
      // The final status follows the last "still running" one: both leave the main queue.
      self->ports_.main([self, timer, commandID, success] {
        timer->invalidate();
        self->postScriptStatus(commandID, success);
      });
    });
  });
}

}  // namespace kavrell
