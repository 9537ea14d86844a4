/*
 * Serves launch, sample and support-folder requests for one user, and collects the engines it
 * started. A launch passes through keep-alive, the check of command and flags, verification of the
 * engine copy, and then the start; a refusal or failure is logged and answered with an empty
 * reply. HoisterTable holds the hoisters and the two hooks under one mutex, while each hoister
 * guards its own set of running engines with another. Connections forward these requests to the
 * hoister of their peer's user.
 */
#include "agents/VarnixHoister.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "agents/HoistSampling.h"
#include "foundation/KLException.h"
#include "foundation/KLPath.h"
#include "foundation/Logr.h"
#include "ipc/EngineCopyVerifier.h"
#include "ipc/HelperCoupling.h"
#include "ipc/HelperLauncher.h"
#include "ipc/KLConnectionVendor.h"
#include "platform/ChildProcess.h"
#include "platform/UserFolders.h"

namespace kavrell {

namespace {

struct HoisterTable {
  std::mutex mutex;
  std::map<uid_t, std::shared_ptr<VarnixHoister>> hoisters;
  std::function<void()> keepAlive;
  std::function<void()> afterVerification;
};

// Never destroyed: connection threads may still reach it while the process exits.
HoisterTable& table() {
  static HoisterTable& shared = *new HoisterTable;
  return shared;
}

bool holdsLineBreakOrComma(const std::string& text) { return text.find_first_of("\n,") != std::string::npos; }

// One bad flag refuses the whole list: a value that is not a string, or one with a newline or
// comma. An empty list gives an empty vector, which still counts as accepted.
std::optional<std::vector<std::string>> flagTexts(const PlistArray& flags) {
  std::vector<std::string> texts;
  for (const PlistValue& flag : flags) {
    const std::string* text = flag.string();
    if (!text || holdsLineBreakOrComma(*text)) return std::nullopt;
    texts.push_back(*text);
  }
  return texts;
}

// Copies the hook under the mutex and runs it after release, so a hook may itself use the table,
// and setting another hook meanwhile does not disturb the running one. An unset hook is skipped.
void callHook(std::function<void()> HoisterTable::*which) {
  std::function<void()> hook;
  {
    std::lock_guard guard(table().mutex);
    hook = table().*which;
  }
  if (hook) hook();
}

}  // namespace

bool privilegedLaunchIsAllowed(const std::string& commandName, const PlistArray& flags) {
  static const char* const allowed[] = {"install", "capture", "recall", "restore"};
  bool known = false;
  // Compares whole strings, so "capture,x" matches nothing.
  for (const char* name : allowed) known = known || commandName == name;
  return known && flagTexts(flags).has_value();
}

std::shared_ptr<VarnixHoister> VarnixHoister::forUser(uid_t user) {
  std::lock_guard guard(table().mutex);
  // Lookup and creation share one hold of the lock, so two first connections of a user get the
  // same hoister.
  auto& hoister = table().hoisters[user];
  if (!hoister) hoister = std::make_shared<VarnixHoister>(user);
  return hoister;
}

void VarnixHoister::setKeepAlive(std::function<void()> keepAlive) {
  std::lock_guard guard(table().mutex);
  table().keepAlive = std::move(keepAlive);
}

void VarnixHoister::setAfterVerificationHook(std::function<void()> hook) {
  std::lock_guard guard(table().mutex);
  table().afterVerification = std::move(hook);
}

void VarnixHoister::launchPrivilegedHelper(const std::string& path, const std::string& commandName,
                                           const PlistArray& flags, const VarnixHoisting::LaunchReply& reply) {
  // Comes before the checks, so a refused request also counts for the lifetime.
  callHook(&HoisterTable::keepAlive);
  if (!privilegedLaunchIsAllowed(commandName, flags)) {
    LogLine line = Logr::log(kLogFailure, "failed to launch helper");
    Logr::log(kLogDetails, line, "command", PlistValue(commandName));
    Logr::log(kLogDetails, line, "reason", PlistValue(std::string("command or flags not allowed")));
    reply(std::nullopt, nullptr);
    return;
  }
  EngineCopyVerifier verifier;
  std::string failure;
  auto engine = verifier.openVerified(&failure);
  if (!engine) {
    LogLine line = Logr::log(kLogFailure, "helper failed validation");
    Logr::log(kLogDetails, line, "path", PlistValue(path));
    Logr::log(kLogDetails, line, "reason", PlistValue(failure));
    reply(std::nullopt, nullptr);
    return;
  }
  callHook(&HoisterTable::afterVerification);
  try {
    std::string identifier;
    std::shared_ptr<ComponentEndpoint> endpoint;
    // privilegedLaunchIsAllowed has already converted these flags successfully, so flagTexts has a
    // value here.
    auto child = LaunchVerifiedHelperProcess(*engine, verifier.enginePath(), commandName, *flagTexts(flags), userID_,
                                             &identifier, &endpoint);
    LogLine line = Logr::debugMessage("launched helper");
    Logr::log(kLogDebug, line, "path", PlistValue(path));
    Logr::log(kLogDebug, line, "identifier", PlistValue(identifier));
    // Comes before the reply, so a sample request sent on receiving it already finds the engine in
    // runningEngines.
    letRun(std::move(child));
    reply(identifier, endpoint);
  } catch (const KLException& e) {
    Logr::logMessageWithExceptionDetails(kLogFailure, LogLine(), "failed to launch helper", &e);
    reply(std::nullopt, nullptr);
  }
}

// The engine runs on by its own rules; its exit is collected in the background (the
// child object would kill it when it went). Hoisters live as long as the process.
void VarnixHoister::letRun(std::shared_ptr<ChildProcess> engine) {
  const pid_t pid = engine->processIdentifier();
  {
    std::lock_guard guard(enginesMutex_);
    // Inserted before the thread starts; otherwise a quick exit could erase the pid first and
    // leave it listed for good.
    engines_.insert(pid);
  }
  std::thread([this, pid, engine = std::move(engine)] {
    // Waits without the mutex, so other launches and samples go on while the engine runs.
    engine->wait();
    std::lock_guard guard(enginesMutex_);
    engines_.erase(pid);
  }).detach();
}

std::set<pid_t> VarnixHoister::runningEngines() {
  std::lock_guard guard(enginesMutex_);
  return engines_;
}

void VarnixHoister::asyncSample(const PlistArray& processes, const PlistArray& reports,
                                const std::function<void(bool)>& reply) {
  callHook(&HoisterTable::keepAlive);
  // runningEngines gives a snapshot: engines that start or end afterwards do not change the set
  // passed on.
  HoistSampling::sample(userID_, runningEngines(), processes, reports, reply);
}

void VarnixHoister::createBootApplicationSupportPathForUser() {
  const std::string support = KLPath::localKLApplicationSupportPath()->path();
  OwnedDescriptor folder(openFolderMakingMissing(support, 0755));
  if (!folder.valid()) {
    Logr::log(kLogFailure, "cannot open the local support folder " + support);
    return;
  }
  const int made = makeFolder(folder.get(), std::to_string(userID_), 0700, true, userID_, gid_t(-1));
  // EEXIST is the normal result once the folder has been made, so it is not logged. The request
  // has no reply; other failures show only in the log.
  if (made != 0 && made != EEXIST) Logr::log(kLogFailure, "cannot make the support folder of user " + std::to_string(userID_));
}

void HoistConnection::queryComponentVersionWithReply(const std::function<void(std::string)>& reply) {
  reply(kHoistComponentVersion);
}

void HoistConnection::queryBuildNumberWithReply(const std::function<void(uint32_t)>& reply) {
  reply(kComponentBuildNumber);
}

void HoistConnection::connectWithEndpoint(const std::shared_ptr<ComponentEndpoint>& endpoint,
                                          const std::string& commandIdentifier, const std::function<void()>& reply) {
  // An undelivered coupling gets no reply. The process id comes from the accepted connection, not
  // from the message.
  if (HelperCoupling::deliver(endpoint, commandIdentifier, peerProcess_)) reply();
}

void HoistConnection::launchPrivilegedHelper(const std::string& path, const std::string& commandName,
                                             const PlistArray& flags, const LaunchReply& reply) {
  hoister_->launchPrivilegedHelper(path, commandName, flags, reply);
}

void HoistConnection::createBootApplicationSupportPathForUser() { hoister_->createBootApplicationSupportPathForUser(); }

void HoistConnection::asyncSample(const PlistArray& processes, const PlistArray& reports,
                                  const std::function<void(bool)>& reply) {
  hoister_->asyncSample(processes, reports, reply);
}

void registerHoisterServerClass() {
  // Must be the name that the listening factory is given in VarnixHoist.cpp. A connection whose
  // peer is unknown exports no object.
  registerServerClass("VarnixHoister",
                      [](const std::shared_ptr<MessageConnection>& connection,
                         const ProtocolDeclaration&) -> std::optional<ExportedObject> {
                        const auto& peer = connection->peer();
                        if (!peer) return std::nullopt;
                        return exportHoisting(std::make_shared<HoistConnection>(VarnixHoister::forUser(peer->uid), peer->pid));
                      });
}

}  // namespace kavrell
