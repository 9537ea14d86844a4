/*
 * Installs, verifies and removes the root-owned hoist together with the engine copy it starts. An
 * install first refuses objects decoded from a message and processes without root, then writes the
 * engine copy and its digest, and only then lets the base classes write and load the units.
 * Removal takes one of two paths: root and decoded copies do the work in place, while other
 * callers ask the running hoist for its build and send it a request in the form that build gets.
 */
#include "ipc/InstallKLHoist.h"

#include <unistd.h>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "ipc/CommandInHelper.h"
#include "ipc/HoistProtocolDeclarations.h"
#include "ipc/InstallComponentCoding.h"
#include "ipc/KLConnection.h"
#include "ipc/PrivilegedPaths.h"
#include "ipc/SystemFolders.h"
#include "platform/Crypto.h"

namespace kavrell {

namespace {

// For "/opt/kavrell/libexec/kavrell" folderOf() gives "/opt/kavrell/libexec" and nameOf() gives
// "kavrell". Without a slash both return the whole string, because npos + 1 wraps to 0.
std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

// The step only names the refused action in the log details; the -1 logged with it is a constant,
// not the status of a call.
bool InstallBlessedHelperService::authorized(const char* step) {
  if (::geteuid() == 0) return true;
  LogLine line = Logr::log(kLogWarning, installLogLine(), "Could not obtain authorization to modify " + displayName() + " service");
  Logr::logFormat(kLogDetails, line, "%s() returned %d", step, -1);
  return false;
}

bool InstallBlessedHelperService::performInstall() {
  // This comes before the root check because a root engine that decoded the object would pass that
  // one.
  if (cameFromMessage()) return false;
  if (!authorized("install")) return false;
  return InstallCommunalDaemonService::performInstall();
}

// Decoded copies are let through here, unlike in performInstall(), since a root engine removes the
// hoist on a client's behalf this way.
bool InstallBlessedHelperService::performRemove() {
  if (!authorized("remove")) return false;
  return InstallCommunalDaemonService::performRemove();
}

InstallKLHoist::InstallKLHoist(std::string hoistFolder, std::string engineFolder)
    : InstallBlessedHelperService(kServiceIdentifier), engineFolder_(std::move(engineFolder)) {
  // With a socket name set and no "RunAtLoad" property, the install enables the socket alone, and
  // the hoist starts on the first connection.
  setMachServiceName(kServiceIdentifier);
  setDisplayName("Privilege Elevation");
  setInstallVersion(kInstallVersion);
  setProgramArgsPreamble({"--users"});
  auto program = std::make_shared<InstallExecutable>(hoistFolder, "kavrell-hoist", folderOf(engineCopyPath()));
  program->setDisplayName("kavrell-hoist");
  setComponent(program);
}

std::string InstallKLHoist::socketPath() const { return hoistSocketPath(); }

std::vector<std::string> InstallKLHoist::cleanupPaths() const {
  // These paths matter only when the whole service goes: removing one member of several rewrites
  // the unit and leaves the engine copy for the others.
  auto paths = InstallBlessedHelperService::cleanupPaths();
  // The digest goes first: without it no engine copy is ever started.
  paths.push_back(engineDigestPath());
  paths.push_back(engineCopyPath());
  return paths;
}

std::string InstallKLHoist::digestLine(const std::string& bytes) {
  auto digest = Crypto::sha256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  static const char* hex = "0123456789abcdef";
  std::string line;
  for (uint8_t byte : digest) {
    // High half first: the byte 0x3f becomes "3f". The bytes are unsigned, so the shift yields 0
    // to 15 and stays inside the table.
    line += hex[byte >> 4];
    line += hex[byte & 15];
  }
  return line + "\n";
}

bool InstallKLHoist::verifyServiceInstallation() {
  std::string digest, copy;
  // Checks the copy against the engine it was made from, which the digest alone cannot show: an
  // old copy and its old digest still agree with each other.
  if (!InstallItem::sameFile(engineCopyPath(), engineFolder_ + "/kavrell")) return false;
  if (!SystemFolders::readFile(engineDigestPath(), digest) || !SystemFolders::readFile(engineCopyPath(), copy)) {
    return false;
  }
  return digest == digestLine(copy) && InstallBlessedHelperService::verifyServiceInstallation();
}

bool InstallKLHoist::installEngineCopy() {
  try {
    OwnedDescriptor source = SystemFolders::openSource(engineFolder_ + "/kavrell");
    OwnedDescriptor folder = SystemFolders::openFolder(folderOf(engineCopyPath()));
    // The digest is computed from the bytes this call returns, not from a second read of the
    // source, which could have changed in between.
    std::string bytes = SystemFolders::copyFile(source.get(), folder.get(), nameOf(engineCopyPath()), 0755);
    OwnedDescriptor digestFolder = SystemFolders::openFolder(folderOf(engineDigestPath()));
    SystemFolders::writeFile(digestFolder.get(), nameOf(engineDigestPath()), digestLine(bytes), 0644);
    return true;
  } catch (const std::exception& e) {
    LogLine line = Logr::log(kLogFailure, installLogLine(), "Failed to install the engine copy");
    Logr::log(kLogDetails, line, "path", PlistValue(engineCopyPath()));
    Logr::log(kLogDetails, line, e);
    return false;
  }
}

bool InstallKLHoist::performInstall() {
  // Both checks are repeated in the base class, but that runs only after installEngineCopy() has
  // written files.
  if (cameFromMessage()) return false;
  if (!authorized("install")) return false;
  if (!installEngineCopy()) return false;
  return InstallBlessedHelperService::performInstall();
}

PlistDictionary InstallKLHoist::removalParameters(uint32_t runningBuild) const {
  PlistDictionary parameters;
  // The bound is exclusive: 0x20401 gets "uninstalls", while 0x20400 and the 0 of a hoist that did
  // not answer get "removejob".
  if (runningBuild > 0x20400) {
    parameters["uninstalls"] = PlistValue(PlistArray{PlistValue(encodeInstallComponent(*this))});
  } else {
    parameters["removejob"] = PlistValue(serviceIdentifier());
  }
  if (LogLine line = Logr::logLineForKey(kLogLineKey)) parameters["install_log"] = PlistValue(line->archive());
  return parameters;
}

uint32_t InstallKLHoist::runningHoistBuild() {
  uint32_t build = 0;
  KLServiceConnection hoist(kServiceIdentifier, std::nullopt, hoistingProtocol());
  hoist.performSynchronousBlock(
      [&](const RemoteProxy& proxy) {
        // The reply is the only thing that changes build, so it keeps its initial 0 when none
        // arrives.
        proxy.ask("queryBuildNumberWithReply", std::function<void(uint32_t)>([&](uint32_t reported) { build = reported; }));
      },
      nullptr, std::chrono::milliseconds(30000));
  hoist.disconnect();
  return build;
}

bool InstallKLHoist::performRemove() {
  // A decoded copy is handled here even without root, so that a removal that already came through
  // the hoist is not sent through it again.
  if (cameFromMessage() || ::geteuid() == 0) return InstallBlessedHelperService::performRemove();
  std::optional<KLException> failure;
  try {
    // A failure may come back as a value or be thrown as a KLException; both end up in the same
    // variable and lead to the fallback.
    failure = CommandInPrivilegedHelper::runInstallWithParameters(removalParameters(runningHoistBuild()),
                                                                  {"privileged", "nologging"});
  } catch (const KLException& e) {
    failure = e;
  }
  if (failure) {
    LogLine line = Logr::log(kLogCaution, installLogLine(),
                             "Could not remove com.kavrell.hoist service using helper, trying user authorization");
    Logr::log(kLogDetails, line, *failure);
    InstallBlessedHelperService::performRemove();
  }
  return true;
}

}  // namespace kavrell
