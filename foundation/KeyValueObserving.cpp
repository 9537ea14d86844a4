/*
 * Carries a will or did call on an object to the observers whose key path depends on that key. The
 * object announces into its ObserverList, whose matching links call PathNodes; these pass the
 * change through their sinks to the ObservationState, which fills in path and values and calls the
 * observer. Callbacks hold weak pointers to nodes and states, so the token owns the chain and
 * dropping it takes the chain down. Mutexes guarding containers are released before callbacks run,
 * while the recursive call locks stay held during a call.
 */
#include "foundation/KeyValueObserving.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace kavrell {
namespace {

// Dependent keys may name each other; following them stops at this depth.
constexpr int kMaxDependencyDepth = 8;

std::pair<std::string, std::string> splitFirst(const std::string& keyPath) {
  auto dot = keyPath.find('.');
  if (dot == std::string::npos) return {keyPath, {}};
  return {keyPath.substr(0, dot), keyPath.substr(dot + 1)};
}

// "leader.displayName" gives {"leader", "displayName"}. An empty path gives one empty part, so the
// result is never empty; a trailing dot adds no part.
std::vector<std::string> components(const std::string& keyPath) {
  std::vector<std::string> parts;
  std::string rest = keyPath;
  while (true) {
    auto [first, tail] = splitFirst(rest);
    parts.push_back(first);
    if (tail.empty()) break;
    rest = tail;
  }
  return parts;
}

}  // namespace

namespace kvo_detail {

struct Access {
  static std::shared_ptr<ObserverList> listOf(const KeyValueObservable& object) { return object.observers_; }
};

// One registration for one key on one object's list.
struct Link {
  std::string key;
  std::function<void(const KeyValueChange&)> callback;
  // Held while callback runs, so that remove() can wait for it. Recursive because a callback may
  // drop its own link and lock this again.
  std::recursive_mutex calling;
  bool removed = false;  // guarded by calling
};

// The registrations of one object; outlives it while tokens refer to it.
class ObserverList {
 public:
  std::atomic<bool> alive{true};

  void add(const std::shared_ptr<Link>& link) {
    std::lock_guard lock(mutex_);
    links_.push_back(link);
  }

  // Takes the call lock only after mutex_ is released: a running callback may add, remove or
  // announce on this list, and waiting for it under mutex_ would deadlock.
  void remove(const std::shared_ptr<Link>& link) {
    {
      std::lock_guard lock(mutex_);
      std::erase(links_, link);
    }
    // Waits for a call in progress on another thread, so the link is silent afterwards.
    std::lock_guard calling(link->calling);
    link->removed = true;
  }

  void announce(const std::string& key, const KeyValueChange& change) {
    // Copied so that callbacks run without mutex_. A link added meanwhile first hears the next
    // announcement; one removed meanwhile is still in the copy and is skipped by its flag.
    std::vector<std::shared_ptr<Link>> matching;
    {
      std::lock_guard lock(mutex_);
      for (const auto& link : links_)
        if (link->key == key) matching.push_back(link);
    }
    for (const auto& link : matching) {
      std::lock_guard calling(link->calling);
      if (!link->removed) link->callback(change);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Link>> links_;
};

// Observes the rest of a key path from one object: the first key (and the key paths
// affecting it) here, the remainder through a node on the child the first key holds,
// re-made whenever the first key changes.
class PathNode : public std::enable_shared_from_this<PathNode> {
 public:
  using Sink = std::function<void(const KeyValueChange&)>;

  // Returns nullptr for a missing object. Attaching is a separate step because weak_from_this() is
  // empty until a shared_ptr owns the node.
  static std::shared_ptr<PathNode> make(KeyValueObservable* object, std::vector<std::string> keys, Sink sink,
                                        int depth) {
    if (!object || keys.empty()) return nullptr;
    auto node = std::shared_ptr<PathNode>(new PathNode(object, std::move(keys), std::move(sink), depth));
    node->attach();
    return node;
  }

  // Once the object is gone its list has expired and nothing needs removing. The nodes in rest_
  // and dependencies_ detach themselves afterwards, as members.
  ~PathNode() {
    if (auto list = list_.lock())
      for (const auto& link : links_) list->remove(link);
  }

 private:
  PathNode(KeyValueObservable* object, std::vector<std::string> keys, Sink sink, int depth)
      : object_(object), keys_(std::move(keys)), sink_(std::move(sink)), depth_(depth) {}

  void attach() {
    std::weak_ptr<PathNode> weak = weak_from_this();
    auto list = Access::listOf(*object_);
    list_ = list;
    auto link = std::make_shared<Link>();
    link->key = keys_.front();
    // A strong pointer would make a cycle of node, link and callback, and the destructor would
    // never run. The locked pointer keeps the node alive until the call ends, even if the observer
    // drops its token.
    link->callback = [weak](const KeyValueChange& change) {
      if (auto self = weak.lock()) self->firstKeyChanged(change);
    };
    links_.push_back(link);
    list->add(link);
    // Each dependency step adds one to the depth, so nodes at depths 0 to 7 look up dependencies
    // and those at depth 8 do not. Keys naming each other thus end in a finite chain.
    if (depth_ < kMaxDependencyDepth) {
      for (const auto& path : object_->keyPathRegistry().keyPathsForValuesAffecting(keys_.front())) {
        auto dependency = make(
            object_, components(path),
            [weak](const KeyValueChange& change) {
              // Kind and indexes describe the source key, so only isPrior is passed on: an
              // insertion into a source arrives as a plain setting.
              KeyValueChange setting;
              setting.isPrior = change.isPrior;
              if (auto self = weak.lock()) self->firstKeyChanged(setting);
            },
            depth_ + 1);
        if (dependency) dependencies_.push_back(std::move(dependency));
      }
    }
    if (keys_.size() > 1) relinkRest();
  }

  // Follows the child now held. Without one, rest_ stays empty until the first key changes again.
  void relinkRest() {
    std::weak_ptr<PathNode> weak = weak_from_this();
    auto rest = make(
        object_->objectForKeyPath(keys_.front()), std::vector<std::string>(keys_.begin() + 1, keys_.end()),
        [weak](const KeyValueChange& change) {
          if (auto self = weak.lock()) self->sink_(change);
        },
        depth_);
    // Declared outside the block so that the replaced node is destroyed after mutex_ is released,
    // as its destructor may wait for calls in progress on the old child.
    std::shared_ptr<PathNode> old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(rest_, std::move(rest));
    }
  }

  // With one key left the change passes through whole, indexes included. With more, the node moves
  // to the new child before the sink runs, but only at the did call, since at the will call the
  // old child is still in place.
  void firstKeyChanged(const KeyValueChange& change) {
    if (keys_.size() == 1) {
      sink_(change);
      return;
    }
    // An intermediate key: the child may be another one now.
    if (!change.isPrior) relinkRest();
    KeyValueChange setting;
    setting.isPrior = change.isPrior;
    sink_(setting);
  }

  KeyValueObservable* object_;
  std::vector<std::string> keys_;
  Sink sink_;
  int depth_;
  std::weak_ptr<ObserverList> list_;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::shared_ptr<PathNode>> dependencies_;
  std::mutex mutex_;
  std::shared_ptr<PathNode> rest_;  // guarded by mutex_
};

class ObservationState : public std::enable_shared_from_this<ObservationState> {
 public:
  ObservationState(KeyValueObservable& root, std::string keyPath, KeyValueObservable::Observer observer,
                   KeyValueObservingOptions options)
      : rootObject_(&root),
        rootList_(Access::listOf(root)),
        keyPath_(std::move(keyPath)),
        observer_(std::move(observer)),
        options_(options) {}

  void start() {
    std::weak_ptr<ObservationState> weak = weak_from_this();
    auto node = PathNode::make(
        rootObject_, components(keyPath_),
        [weak](const KeyValueChange& change) {
          if (auto self = weak.lock()) self->deliver(change);
        },
        0);
    std::lock_guard lock(mutex_);
    node_ = std::move(node);
  }

  // Passes track as false so that this call does not take an old value just stored by a change on
  // another thread.
  void deliverInitial() {
    KeyValueChange change;
    if (options_.newValue) change.newValue = currentValue();
    deliver(change, false);
  }

  void deliver(KeyValueChange change, bool track = true) {
    // Recursive, so an observer may change the observed key or end its own observation from inside
    // the call.
    std::lock_guard calling(calling_);
    if (invalidated_) return;
    change.keyPath = keyPath_;
    if (change.isPrior) {
      // Old values form a stack, so nested changes pair up innermost first. With lastName set to
      // "Lovelace", "Ada Byron" is pushed at the will call and taken back at the did call. The
      // push precedes the prior check because the value is needed even when prior notice is not
      // wanted.
      if (track && options_.oldValue) pendingOld_.push_back(currentValue());
      if (!options_.prior) return;
    } else {
      if (track && options_.oldValue && !pendingOld_.empty()) {
        change.oldValue = std::move(pendingOld_.back());
        pendingOld_.pop_back();
      }
      if (options_.newValue) change.newValue = currentValue();
    }
    observer_(change);
  }

  void invalidate() {
    {
      // Waits for an observer running on another thread. It must be released before the node goes:
      // an announcing thread holds a link's lock while waiting for calling_, and removing that
      // link waits the other way round.
      std::lock_guard calling(calling_);
      invalidated_ = true;
    }
    std::shared_ptr<PathNode> node;
    {
      std::lock_guard lock(mutex_);
      node = std::move(node_);
    }
    // The node's links are removed here, outside every lock of this observation.
  }

 private:
  PlistValue currentValue() const {
    auto list = rootList_.lock();
    if (!list || !list->alive) return {};
    return rootObject_->valueForKeyPath(keyPath_);
  }

  KeyValueObservable* rootObject_;
  std::weak_ptr<ObserverList> rootList_;
  std::string keyPath_;
  KeyValueObservable::Observer observer_;
  KeyValueObservingOptions options_;
  std::recursive_mutex calling_;
  bool invalidated_ = false;                // guarded by calling_
  std::vector<PlistValue> pendingOld_;      // guarded by calling_
  std::mutex mutex_;
  std::shared_ptr<PathNode> node_;  // guarded by mutex_
};

}  // namespace kvo_detail

// Does nothing on an empty, moved-from or already ended token, so the destructor can call it
// again.
void ObservationToken::invalidate() {
  if (!state_) return;
  state_->invalidate();
  state_.reset();
}

// ---------------------------------------------------------------- registry

KeyPathRegistry& KeyPathRegistry::add(const std::string& key, Entry entry) {
  entries_[key] = std::move(entry);
  return *this;
}

KeyPathRegistry& KeyPathRegistry::affecting(const std::string& key, std::vector<std::string> keyPaths) {
  auto& list = affecting_[key];
  list.insert(list.end(), keyPaths.begin(), keyPaths.end());
  return *this;
}

bool KeyPathRegistry::isKindOf(const std::string& className) const {
  for (auto* r = this; r; r = r->superclass_)
    if (r->className_ == className) return true;
  return false;
}

// The nearest class wins: its entry hides the inherited one as a whole, even where its setter is
// empty. Affecting key paths, in contrast, add up along the superclasses.
const KeyPathRegistry::Entry* KeyPathRegistry::find(const std::string& key) const {
  for (auto* r = this; r; r = r->superclass_)
    if (auto it = r->entries_.find(key); it != r->entries_.end()) return &it->second;
  return nullptr;
}

std::vector<std::string> KeyPathRegistry::keyPathsForValuesAffecting(const std::string& key) const {
  std::vector<std::string> paths;
  for (auto* r = this; r; r = r->superclass_)
    if (auto it = r->affecting_.find(key); it != r->affecting_.end())
      paths.insert(paths.end(), it->second.begin(), it->second.end());
  return paths;
}

// ---------------------------------------------------------------- observable

KeyValueObservable::KeyValueObservable() : observers_(std::make_shared<kvo_detail::ObserverList>()) {}

KeyValueObservable::~KeyValueObservable() { observers_->alive = false; }

ObservationToken KeyValueObservable::observe(const std::string& keyPath, Observer observer,
                                             KeyValueObservingOptions options) {
  auto state = std::make_shared<kvo_detail::ObservationState>(*this, keyPath, std::move(observer), options);
  // Links go in before the initial value is read, so a change between the two is still reported.
  // The initial call runs before the caller has its token.
  state->start();
  if (options.initial) state->deliverInitial();
  return ObservationToken(std::move(state));
}

void KeyValueObservable::willChangeValueForKey(const std::string& key) {
  KeyValueChange change;
  change.keyPath = key;
  change.isPrior = true;
  observers_->announce(key, change);
}

void KeyValueObservable::didChangeValueForKey(const std::string& key) {
  KeyValueChange change;
  change.keyPath = key;
  observers_->announce(key, change);
}

void KeyValueObservable::willChange(KeyValueChangeKind kind, const std::vector<size_t>& indexes,
                                    const std::string& key) {
  // Fields are given by position, in the order of KeyValueChange. deliver() later replaces the key
  // with the observed path.
  observers_->announce(key, {kind, key, indexes, true, {}, {}});
}

void KeyValueObservable::didChange(KeyValueChangeKind kind, const std::vector<size_t>& indexes,
                                   const std::string& key) {
  observers_->announce(key, {kind, key, indexes, false, {}, {}});
}

const KeyPathRegistry& KeyValueObservable::keyPathRegistry() const {
  static const KeyPathRegistry registry("KeyValueObservable");
  return registry;
}

// Splits at the last dot: for "leader.firstName" the owner is the object at "leader" and the key
// is "firstName".
PlistValue KeyValueObservable::valueForKeyPath(const std::string& keyPath) const {
  auto dot = keyPath.rfind('.');
  const KeyValueObservable* owner = this;
  std::string key = keyPath;
  if (dot != std::string::npos) {
    owner = objectForKeyPath(keyPath.substr(0, dot));
    key = keyPath.substr(dot + 1);
  }
  if (!owner) return {};
  const auto* entry = owner->keyPathRegistry().find(key);
  return entry && entry->get ? entry->get(*owner) : PlistValue();
}

bool KeyValueObservable::setValueForKeyPath(const PlistValue& value, const std::string& keyPath) {
  auto dot = keyPath.rfind('.');
  KeyValueObservable* owner = this;
  std::string key = keyPath;
  if (dot != std::string::npos) {
    owner = objectForKeyPath(keyPath.substr(0, dot));
    key = keyPath.substr(dot + 1);
  }
  if (!owner) return false;
  const auto* entry = owner->keyPathRegistry().find(key);
  if (!entry || !entry->set) return false;
  // True afterwards means that a setter was called, not that it accepted the value.
  entry->set(*owner, value);
  return true;
}

// Skips "self" wherever it stands, so "self.leader" equals "leader". A null child ends the walk
// with nullptr.
KeyValueObservable* KeyValueObservable::objectForKeyPath(const std::string& keyPath) const {
  auto* object = const_cast<KeyValueObservable*>(this);
  for (const auto& key : components(keyPath)) {
    if (!object) return nullptr;
    if (key == "self") continue;
    const auto* entry = object->keyPathRegistry().find(key);
    if (!entry || !entry->child) return nullptr;
    object = entry->child(*object);
  }
  return object;
}

}  // namespace kavrell
