/*
 * Files problems under a tree of log lines keyed by path component and delays the folder texts
 * until it is known which folders branch. lineForPath walks down from a root, making lines as
 * needed, and the caller logs in the line it gets back. Finishing then writes the texts from the
 * top down, joining chains of single folders. Roots live in a registry under a lock, while the
 * trees below them have none.
 */
#include "processing/PathLogLine.h"

#include <mutex>

#include "foundation/Logr.h"

namespace kavrell {

// ---- PathLogLine ----

PathLogLine::PathLogLine(LogLine own) : LogLinePin(*own), logLine_(std::move(own)) {}

PathLogLine::Ref PathLogLine::make(const LogLine& parent) { return std::make_shared<PathLogLine>(parent->next()); }

PathLogLine::Ref PathLogLine::childLineForKey(const std::string& key) {
  auto found = subLines_.find(key);
  if (found != subLines_.end()) return found->second;
  Ref child = make(logLine_);
  child->root_ = root_;
  child->key_ = key;
  subLines_.emplace(key, child);
  return child;
}

bool PathLogLine::branch() const {
  // A single sub-line is not enough to decide: if the identifier has counted two entries, one of
  // them was a record logged here, and the line needs its own text.
  if (subLines_.size() > 1) return true;
  return logLine_ && logLine_->count() > subLines_.size();
}

void PathLogLine::finished() {
  // A branching line will be written itself, so its sub-lines can be completed now without a
  // prefix. Otherwise the joined path is still open, and the request only moves further down the
  // chain.
  if (branch()) {
    for (auto& [key, line] : subLines_) line->finishWithParentPath(std::nullopt);
    subLines_.clear();
  } else {
    for (auto& [key, line] : subLines_) line->finished();
  }
}

// Carries the path down until some line has to be written. If "usr" holds only "lib", "usr" writes
// nothing and passes its text on, and "lib" logs "usr/lib".
void PathLogLine::finishWithParentPath(const std::optional<std::string>& parentPath) {
  std::optional<std::string> text = messageComponent();
  if (parentPath) {
    auto owner = root();
    std::string separator = owner ? owner->pathSeperator() : std::string("/");
    text = *parentPath + separator + *text;
  }
  if (leaf() || branch()) {
    // Logged in this pinned line, the record takes the line's own identifier.
    Logr::log(kLogDetails, std::static_pointer_cast<LogLineIdent>(shared_from_this()), *text);
    // Once written, the path is not repeated below; the sub-lines start again with their own
    // names.
    text.reset();
  }
  // Taken out only after the leaf and branch tests, which read subLines_.
  auto lines = std::move(subLines_);
  subLines_.clear();
  for (auto& [key, line] : lines) line->finishWithParentPath(text);
  // Ends the use of this line: childLineForKey needs the identifier to make further sub-lines.
  logLine_.reset();
}

// ---- RootPathLogLine ----

namespace {

std::mutex registryLock;
std::map<std::string, RootPathLogLine::Ref>& registry() {
  // Never destroyed: threads still at work while the process exits use it.
  static std::map<std::string, RootPathLogLine::Ref>& roots = *new std::map<std::string, RootPathLogLine::Ref>;
  return roots;
}

}  // namespace

RootPathLogLine::Ref RootPathLogLine::make(const LogLine& identifier) {
  auto root = std::make_shared<RootPathLogLine>(identifier->next());
  // The link to itself is weak, so the root does not keep itself alive.
  root->root_ = root;
  return root;
}

RootPathLogLine::Ref RootPathLogLine::logPathRootWithDefinition(const RootPathLogDefinition& definition,
                                                                const LogLine& parent) {
  // Held while the message is logged too, so two threads asking for one key get the same root and
  // a single message. Delegate and separator come from the definition that arrived first.
  std::lock_guard<std::mutex> lock(registryLock);
  auto& roots = registry();
  auto found = roots.find(definition.key());
  if (found != roots.end()) return found->second;
  LogLine line = Logr::log(definition.classification(), parent, definition.message());
  if (!line) line = LogLineIdent::make(nullptr, 0);  // a logger that answers no line
  Ref root = make(line);
  root->setDelegate(definition.delegate());
  if (definition.pathSeperator()) root->pathSeperator_ = *definition.pathSeperator();
  roots.emplace(definition.key(), root);
  return root;
}

void RootPathLogLine::forgetRoots() {
  std::lock_guard<std::mutex> lock(registryLock);
  registry().clear();
}

PathLogKeys RootPathLogLine::keyTransformation(const std::any& path) {
  if (auto delegate = this->delegate()) {
    if (auto keys = delegate->pathLogKeyTransformation(path)) return *keys;
  }
  // Reached without a delegate or when it declines the path. An object of another type gives no
  // keys, and lineForPath then answers the root itself.
  if (const auto* keys = std::any_cast<PathLogKeys>(&path)) return *keys;
  return {};
}

PathLogKeys RootPathLogLine::messageTransformation(const std::any& path) {
  if (auto delegate = this->delegate()) {
    if (auto messages = delegate->pathLogMessageTransformation(path)) return *messages;
  }
  return keyTransformation(path);
}

PathLogLine::Ref RootPathLogLine::lineForPath(const std::any& path) {
  PathLogKeys keys = keyTransformation(path);
  std::optional<PathLogKeys> messages;
  PathLogLine::Ref line = std::static_pointer_cast<PathLogLine>(shared_from_this());
  for (size_t i = 0; i < keys.size(); ++i) {
    line = line->childLineForKey(keys[i]);
    if (!line->message()) {
      // Asked for at most once per call, and only if some line still lacks its text. With two keys
      // and one message, the second line falls back to its key.
      if (!messages) messages = messageTransformation(path);
      if (i < messages->size()) line->setMessage((*messages)[i]);
    }
  }
  return line;
}

void RootPathLogLine::finished() {
  // The root's message was logged when it was made, so only the lines below are written. The root
  // keeps its identifier and can take new paths afterwards.
  auto lines = std::move(subLines_);
  subLines_.clear();
  for (auto& [key, line] : lines) line->finishWithParentPath(std::nullopt);
}

}  // namespace kavrell
