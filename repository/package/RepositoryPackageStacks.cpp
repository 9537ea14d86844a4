// The stack files of an archive package: one configuration file and one cached state
// file per stack in the package folder, the cache of loaded configurations linked into
// chains, and the reaction to changed configurations.
#include <algorithm>
#include <set>

#include "foundation/KLException.h"
#include "foundation/WBDirectory.h"
#include "foundation/WBFileInfo.h"
#include "platform/NotificationCenter.h"
#include "repository/io/FileSink.h"
#include "repository/io/FileSource.h"
#include "repository/io/ObjectBatch.h"
#include "repository/package/RepositoryPackage.h"
#include "stacks/StackConfiguration.h"
#include "stacks/StackFiles.h"
#include "stacks/StackState.h"

namespace kavrell {
namespace {

// Finds a package's stack files by UUID, keeps the loaded configurations in a map under their
// canonical identifier, and links each to its upstream object from the same map. Listing, chain
// building, downstream lookup and unlinking start from a fresh scan of the folder that loads
// whatever the map lacks. stackState_ remembers separately whether there are stacks: 0 is unknown,
// 1 yes and 2 no, and both loading a configuration and a change notification put it back to 0.
// State files bypass the map and are read or replaced whole on each call.
constexpr char kChainSeparator = '>';

KLException notAStackIdentifier(const std::string& identifier) {
  KLException e(KLException::Bug, "stack identifier is not a UUID");
  e.setDetail(identifier, "Identifier");
  return e;
}

// The UUID a change notification names, if any.
std::optional<std::string> changedIdentifier(const Notification& notification) {
  auto it = notification.userInfo.find(StackConfiguration::kUUIDKey);
  // A notification posted with the name alone, as unlinkStackConfiguration() does, ends here with
  // no identifier; the receiver then forgets only its cached yes or no.
  if (it == notification.userInfo.end() || !it->second.string()) return std::nullopt;
  return *it->second.string();
}

// The UUIDs from the most upstream configuration down to this one, joined by ">".
std::string chainString(const StackConfiguration::Ref& config) {
  std::vector<std::string> identifiers;
  std::set<const StackConfiguration*> seen;
  // The insert fails for a link already visited, so a circle of links ends the walk instead of
  // looping forever.
  for (const StackConfiguration* link = config.get(); link && seen.insert(link).second;
       link = link->upstreamConfig().get()) {
    identifiers.push_back(link->UUID());
  }
  std::string chain;
  // The walk went upwards and collected C, B, A; reading it backwards gives "A>B>C".
  for (auto it = identifiers.rbegin(); it != identifiers.rend(); ++it) {
    if (!chain.empty()) chain += kChainSeparator;
    chain += *it;
  }
  return chain;
}

// Whether the chain is the start of the longer one (a whole identifier at a time).
bool isChainPrefix(const std::string& chain, const std::string& longer) {
  // The strict size test keeps equal chains from counting as prefixes and keeps the index in the
  // next line within the string.
  return longer.size() > chain.size() && longer.compare(0, chain.size(), chain) == 0 &&
         longer[chain.size()] == kChainSeparator;
}

std::vector<std::string> splitChain(const std::string& chain) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = chain.find(kChainSeparator, start)) != std::string::npos; start = end + 1) {
    parts.push_back(chain.substr(start, end - start));
  }
  // The text after the last separator has no separator to end it, so it is added here: "A>B" gives
  // "A" in the loop and "B" now.
  parts.push_back(chain.substr(start));
  return parts;
}

}  // namespace

// ---- File locations ----

WBPathRef RepositoryPackage::stackConfigurationURLForIdentifier(const std::string& identifier) const {
  // Anything but a valid UUID gets no path, so text such as "../x" never becomes part of a file
  // name. Callers have to expect null.
  if (!StackConfiguration::isValidIdentifier(identifier)) return nullptr;
  return componentPathWithName(StackConfiguration::filenameForIdentifier(identifier));
}

WBPathRef RepositoryPackage::stackStateURLForIdentifier(const std::string& identifier) const {
  if (!StackConfiguration::isValidIdentifier(identifier)) return nullptr;
  return componentPathWithName(StackConfiguration::stateFilenameForIdentifier(identifier));
}

// ---- Configurations ----

std::shared_ptr<StackConfiguration> RepositoryPackage::stackConfigurationForIdentifier(const std::string& identifier) {
  // Upper and lower case spellings of one UUID share this key and so share one object.
  const std::string key = StackConfiguration::canonicalIdentifier(identifier);
  if (stackConfigurations_) {
    auto cached = stackConfigurations_->find(key);
    if (cached != stackConfigurations_->end()) return cached->second;
  }
  // The reader follows no upstream links: the chain is linked here, through the cache.
  StackConfiguration::Ref config = StackConfiguration::readFromURL(stackConfigurationURLForIdentifier(identifier), 0);
  // A failed load leaves no entry behind, so the next call tries the file again.
  if (!config) return nullptr;
  // The observer is registered along with the map: until a first configuration is loaded there is
  // nothing that a change could make stale.
  if (!stackConfigurations_) {
    stackConfigurations_.emplace();
    observeStackConfigurationChanges();
  }
  (*stackConfigurations_)[key] = config;
  stackState_ = 0;
  // The entry has to be in the map before the upstream is followed. If B and C name each other,
  // loading B loads C, whose request for B is answered from the map, and the recursion ends.
  if (config->upstreamStackID()) {
    StackConfiguration::Ref upstream = stackConfigurationForIdentifier(*config->upstreamStackID());
    // An upstream that cannot be loaded, or that linkUpstream() refuses, leaves this configuration
    // at the top of its chain.
    if (!upstream || !config->linkUpstream(upstream)) config->setUpstreamConfig(nullptr);
  }
  return config;
}

void RepositoryPackage::observeStackConfigurationChanges() {
  // The callback holds only a weak pointer. A strong one would keep the package alive through its
  // own registration, which ends only when the package goes away.
  std::weak_ptr<RepositoryPackage> weakPackage = weak_from_this();
  NotificationCenter::Observer observer = NotificationCenter::defaultCenter().addObserver(
      StackConfiguration::kDidChangeNotification, {}, [weakPackage](const Notification& notification) {
        if (auto package = weakPackage.lock()) package->stackConfigurationDidChange(changedIdentifier(notification));
      });
  // The token's deleter runs when the package goes away (also for a null pointer).
  stackConfigObserver_ = std::shared_ptr<void>(
      nullptr, [observer](void*) { NotificationCenter::defaultCenter().removeObserver(observer); });
}

void RepositoryPackage::stackConfigurationDidChange(const std::optional<std::string>& identifier) {
  if (identifier && stackConfigurations_ && StackConfiguration::isValidIdentifier(*identifier)) {
    // Without the erase the lookup below would return the old object. If the file is gone, the
    // entry stays out of the map.
    stackConfigurations_->erase(StackConfiguration::canonicalIdentifier(*identifier));
    if (StackConfiguration::Ref reloaded = stackConfigurationForIdentifier(*identifier)) {
      // Other cached configurations still point at the replaced object, so those directly below it
      // are moved to the new one.
      for (auto& [key, config] : *stackConfigurations_) {
        if (config != reloaded && config->isDownstreamOf(*reloaded)) config->linkUpstream(reloaded);
      }
    }
  }
  stackState_ = 0;
}

std::vector<std::shared_ptr<StackConfiguration>> RepositoryPackage::stackConfigurations() {
  std::vector<std::string> identifiers;
  directory_->flushDirectoryContents();
  for (const WBFileInfo::Ref& entry : *directory_) {
    if (!entry->isRegularFile()) continue;
    if (auto identifier = StackConfiguration::identifierFromFilename(entry->name())) identifiers.push_back(*identifier);
  }
  // For identifiers already in the map this is only a lookup, so objects handed out earlier stay
  // the same.
  for (const std::string& identifier : identifiers) stackConfigurationForIdentifier(identifier);
  std::vector<StackConfiguration::Ref> all;
  if (stackConfigurations_) {
    for (const auto& [key, config] : *stackConfigurations_) all.push_back(config);
  }
  return all;
}

bool RepositoryPackage::hasStacks() {
  if (stackState_ != 0) return stackState_ == 1;
  if (!stackConfigurations_ || stackConfigurations_->empty()) stackConfigurations();
  // The answer is stored last because loading configurations in the scan above sets stackState_
  // back to 0.
  stackState_ = stackConfigurations_ && !stackConfigurations_->empty() ? 1 : 2;
  return stackState_ == 1;
}

std::vector<std::vector<std::shared_ptr<StackConfiguration>>> RepositoryPackage::stackChains() {
  std::vector<std::string> chains;
  for (const StackConfiguration::Ref& config : stackConfigurations()) chains.push_back(chainString(config));
  // Sorting puts a chain right before those that extend it, so comparing neighbours is enough: of
  // A, A>B, A>B>C and A>D, only A>B>C and A>D remain.
  std::sort(chains.begin(), chains.end());
  std::vector<std::vector<StackConfiguration::Ref>> result;
  for (size_t i = 0; i < chains.size(); ++i) {
    if (i + 1 < chains.size() && isChainPrefix(chains[i], chains[i + 1])) continue;  // part of a longer chain
    std::vector<StackConfiguration::Ref> chain;
    for (const std::string& identifier : splitChain(chains[i])) {
      if (StackConfiguration::Ref config = stackConfigurationForIdentifier(identifier)) chain.push_back(config);
    }
    result.push_back(std::move(chain));
  }
  return result;
}

std::vector<std::shared_ptr<StackConfiguration>> RepositoryPackage::downstreamStackConfigurationsFor(
    const StackConfiguration& config) {
  std::vector<StackConfiguration::Ref> downstream;
  for (const StackConfiguration::Ref& candidate : stackConfigurations()) {
    if (candidate->isDownstreamOf(config)) downstream.push_back(candidate);
  }
  return downstream;
}

void RepositoryPackage::unlinkStackConfiguration(const std::shared_ptr<StackConfiguration>& config) {
  if (!config) return;
  // Close the gap first: every downstream stack now copies what this one copied. Each
  // is saved before its cached object changes, so a failed save leaves both as they were.
  for (const StackConfiguration::Ref& downstream : downstreamStackConfigurationsFor(*config)) {
    auto updated = std::make_shared<StackConfiguration>(*downstream);
    // With A>B>C, unlinking B gives C the upstream A; unlinking A instead leaves B with none.
    updated->setUpstreamStackID(config->upstreamStackID());
    updated->save();
    downstream->setUpstreamStackID(config->upstreamStackID());
    StackConfiguration::Ref upstream = config->upstreamConfig();
    if (!upstream || !downstream->linkUpstream(upstream)) downstream->setUpstreamConfig(nullptr);
  }
  // Only this package's own files of the stack are removed; a missing file is no error.
  if (WBPathRef file = stackConfigurationURLForIdentifier(config->UUID())) removeStackFile(file);
  if (WBPathRef state = stackStateURLForIdentifier(config->UUID())) removeStackFile(state);
  if (stackConfigurations_) stackConfigurations_->erase(StackConfiguration::canonicalIdentifier(config->UUID()));
  // Posted last, when files and map already agree, because observers run against the new
  // situation.
  NotificationCenter::defaultCenter().post(StackConfiguration::kDidChangeNotification);
}

// ---- State files ----

std::shared_ptr<StackState> RepositoryPackage::readStackStateForIdentifier(const std::string& identifier) {
  WBPathRef path = stackStateURLForIdentifier(identifier);
  // No state file and an invalid identifier both give null, while errors in opening or reading are
  // raised.
  if (!path || !path->exists()) return nullptr;
  StackState::registerObjectClasses();
  WBFileContentRef file = WBFileContent::contentOfPathObject(path);
  file->openForReading();
  auto source = std::make_shared<FileSource>(file);
  StackState::Objects objects = readSomeObjectsAtPosition(*source, 0);
  file->close();
  return StackState::stateFromObjects(objects);
}

void RepositoryPackage::writeStackState(const StackState& state, const std::string& identifier) {
  WBPathRef path = stackStateURLForIdentifier(identifier);
  if (!path) throw notAStackIdentifier(identifier);
  // The objects are built before the file is touched, so a failure here leaves the old state in
  // place.
  std::vector<std::shared_ptr<WritableContent>> objects = state.asObjects();
  replaceStackFile(path, [&](const WBFileContentRef& file) {
    auto sink = std::make_shared<FileSink>(file);
    writeSomeObjects(*sink, objects, 0);
  });
}

// Archives of older formats kept no stack settings that need converting.
void RepositoryPackage::convertPre20Settings() {}

}  // namespace kavrell
