/*
 * Adds the choice of a stack, and of how its slices are matched, to the repository verbs. The
 * configurations are read from the archive once and shared by stackOption, which picks one by name
 * or identifier, and stackConfiguration, which settles for a sole one when the option is in use
 * but nothing was picked yet. The three mode options pass through willSetSliceMode before setting
 * sliceMatching_. sendStackSettings finally gives the chosen stack to the command.
 */
#include "tool/StackCommandWrapper.h"

#include "commands/StackCommand.h"
#include "foundation/WBPath.h"
#include "repository/package/RepositoryPackage.h"
#include "stacks/StackConfiguration.h"

namespace kavrell {

namespace {

// A stack configuration as the tool's name matching sees it.
class IdentifiableStack : public IdentifableObject {
 public:
  explicit IdentifiableStack(std::shared_ptr<StackConfiguration> configuration)
      : configuration_(std::move(configuration)) {}
  std::string identifiableName() const override { return configuration_->displayName(); }
  std::string identifiableID() const override { return configuration_->UUID(); }
  const std::shared_ptr<StackConfiguration>& configuration() const { return configuration_; }

 private:
  // Shared ownership lets stackOption keep the configuration after the temporary candidates are
  // gone.
  std::shared_ptr<StackConfiguration> configuration_;
};

}  // namespace

StackCommandWrapper::StackCommandWrapper(const ToolVerbProfile& profile) : RepositoryCommandWrapper(profile) {}
StackCommandWrapper::~StackCommandWrapper() = default;

const ToolOptionTable& StackCommandWrapper::argsDef() {
  static const ToolOptionTable table = {
      {'s', "stack", true, 's', toolOption(&StackCommandWrapper::stackOption)},
      {'r', "slices", true, 'r', toolOption(&StackCommandWrapper::slicesOption)},
      {0, "broad", false, 0, toolOption(&StackCommandWrapper::broadOption)},
      {0, "narrow", false, 0, toolOption(&StackCommandWrapper::narrowOption)},
      {0, "exact", false, 0, toolOption(&StackCommandWrapper::exactOption)},
  };
  return table;
}

bool StackCommandWrapper::stackCommand() const { return hasArgument("-s") || hasArgument("--stack"); }

const std::vector<std::shared_ptr<StackConfiguration>>& StackCommandWrapper::allConfigs() {
  // The first call fixes the list for good, so the repository path has to be set before it.
  // Without a path, or after a read that threw, the empty list stays and the archive is not tried
  // again.
  if (!cachedConfigs_) {
    cachedConfigs_.emplace();
    if (repositoryPath()) {
      try {
        *cachedConfigs_ = RepositoryPackage::makeWithRepositoryPath(repositoryPath()->path())->stackConfigurations();
      } catch (const KLException& e) {
        // An archive that cannot be looked into has no stack to offer; the command says why.
        Logr::log(kLogDebug, Logr::debugMessage("stack configurations not read"), e);
      }
    }
  }
  return *cachedConfigs_;
}

std::shared_ptr<StackConfiguration> StackCommandWrapper::stackConfiguration() {
  // Without the stack option the result is null, which callers must expect. With it, one
  // configuration is taken as it stands; none or several end in different failures.
  if (configuration_ || !stackCommand()) return configuration_;
  const auto& configs = allConfigs();
  if (configs.size() == 1) return configuration_ = configs.front();
  commandFailure(configs.empty() ? kNoStacks : kNoStackSpecified);
}

void StackCommandWrapper::stackOption(const std::string& text) {
  // Comes before the matching, so a second stack option is refused even when it names the same
  // stack.
  if (configuration_) commandFailure(kOneStackOption);
  std::vector<std::shared_ptr<IdentifableObject>> candidates;
  for (const auto& config : allConfigs()) candidates.push_back(std::make_shared<IdentifiableStack>(config));
  auto chosen = std::dynamic_pointer_cast<IdentifiableStack>(findIdentifiableObjectIn(candidates, text));
  if (!chosen) invalidArgument(text, kNoMatchingStack);
  configuration_ = chosen->configuration();
}

void StackCommandWrapper::slicesOption(const std::string& text) {
  setLayerOptionSynonym(std::string("slices"));
  layersOption(text);
}

void StackCommandWrapper::willSetSliceMode() {
  if (!acceptsLayersArgument()) commandFailure(kModesNotApplicable);
  // Zero stands for no mode chosen yet. A second mode option is therefore refused, be it "--broad
  // --narrow" or "--broad" twice.
  if (sliceMatching_ != 0) commandFailure(kOneMode);
}

void StackCommandWrapper::broadOption() {
  willSetSliceMode();
  sliceMatching_ = StackCommand::kMatchBroad;
}

void StackCommandWrapper::narrowOption() {
  willSetSliceMode();
  sliceMatching_ = StackCommand::kMatchNarrow;
}

void StackCommandWrapper::exactOption() {
  willSetSliceMode();
  sliceMatching_ = StackCommand::kMatchExact;
}

void StackCommandWrapper::sendStackSettings(const StackConfiguration& configuration) {
  performOnCommand([&configuration](CommandMessaging& command) {
    // The pointer form of the cast yields null for another kind of command, which becomes a Bug
    // exception before any setting is made.
    auto* stackCommand = dynamic_cast<StackCommand*>(&command);
    if (!stackCommand) throw KLException(KLException::Bug, "the verb's command does not work on a stack");
    stackCommand->setStack(configuration.UUID());
    stackCommand->setStackDisplayName(configuration.displayName());
  });
}

}  // namespace kavrell
