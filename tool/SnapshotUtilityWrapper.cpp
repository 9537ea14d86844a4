/*
 * Collects paths, a cutoff and the mount folder flag from the arguments and turns them into the
 * parameters of the install command. Parsing only fills the members; setup then builds the
 * dictionary, refuses an empty one, hands it to the command and continues with the base class's
 * setup. The cutoff travels as an age in hours, measured back from the moment the option was
 * parsed.
 */
#include "tool/SnapshotUtilityWrapper.h"

#include "commands/InstallCommand.h"
#include "ipc/CommandOnXPCConnection.h"
#include "ipc/InstallComponentCoding.h"
#include "ipc/MessageConnection.h"
#include "ipc/ProtocolBinding.h"
#include "tool/ToolWrapperRegistry.h"

namespace kavrell {

namespace {

// A cutoff up to this far ahead counts as now.
constexpr int64_t kCutoffSlackSeconds = 60;

}  // namespace

const ToolOptionTable& SnapshotUtilityWrapper::argsDef() {
  static const ToolOptionTable table = {
      {0, "cutoff", true, 0, toolOption(&SnapshotUtilityWrapper::cutoffOption)},
      {0, "mountpoints", false, 0, toolOption(&SnapshotUtilityWrapper::mountpointsOption)},
  };
  return table;
}

// The cutoff may lie in the past, unlike the tool's other times.
void SnapshotUtilityWrapper::cutoffOption(const std::string& argument) {
  // Taken once, so that the future check and the age refer to the same instant.
  const PlistDate now = std::chrono::system_clock::now();
  // A relative time or a malformed one ends up in the tool's parser, which reports it.
  std::optional<PlistDate> cutoff = parseAbsoluteDate(argument);
  if (!cutoff) cutoff = parseDateArg(argument);
  if (*cutoff > now + std::chrono::seconds(kCutoffSlackSeconds)) {
    invalidArgument(argument, "cutoff date is in the future; must be now or in the past");
  }
  // A cutoff within the slack ahead becomes age 0, never a negative age; one lying 90 minutes back
  // becomes 1.5 hours.
  const double seconds = *cutoff >= now ? 0.0 : std::chrono::duration<double>(now - *cutoff).count();
  ageOption_ = seconds / 3600.0;
}

void SnapshotUtilityWrapper::parseNonOptionArgument(const std::string& argument) {
  if (!volumePaths_) volumePaths_.emplace();
  volumePaths_->push_back(absolutePath(argument));
}

PlistDictionary SnapshotUtilityWrapper::installParameters() const {
  PlistDictionary parameters;
  if (volumePaths_) {
    PlistArray paths;
    for (const auto& path : *volumePaths_) paths.emplace_back(path);
    parameters["snap_vols"] = PlistValue(std::move(paths));
  }
  if (mountpoints_) parameters["snap_dirs"] = PlistValue(true);
  // The age only qualifies other work. Given alone it leaves the dictionary empty, which setup
  // reports as nothing to do.
  if (!parameters.empty() && ageOption_) parameters["snap_age"] = PlistValue(*ageOption_);
  return parameters;
}

void SnapshotUtilityWrapper::setup() {
  PlistDictionary parameters = installParameters();
  if (parameters.empty()) toolFailure("No volumes or tasks specified");
  sendInstallParameters(parameters);
  CommandWrapper::setup();
}

void SnapshotUtilityWrapper::sendInstallParameters(const PlistDictionary& parameters) {
  // A command object held by this process takes the parameters directly; otherwise they are sent
  // as a message over the XPC connection. Having neither is a programming error, hence the Bug
  // exception.
  if (auto install = commandAs<InstallCommand>()) {
    install->setInstallParameters(parameters);
    return;
  }
  auto remote = std::dynamic_pointer_cast<CommandOnXPCConnection>(connection());
  if (!remote) throw KLException(KLException::Bug, "sweepsnapshots has no install command");
  remote->performOnLink([&](const std::shared_ptr<MessageConnection>& link) {
    RemoteProxy(link, installCommandMessagingProtocol()).send("setInstallParameters", parameters);
  });
}

void registerSnapshotUtilityWrapper() {
  ToolWrapperRegistry::registerClass<SnapshotUtilityWrapper>("SnapshotUtilityWrapper");
}

}  // namespace kavrell
