// KeyValueObserving: objects announce changes of their keys (will/did change, plain or
// indexed), observers receive them through tokens. Qt item models and undo managers
// adapt these announcements (an indexed insertion maps to begin/endInsertRows).
//
// Contract of the core (extended by the key-path registry below it in this header):
// - An object derives from KeyValueObservable and brackets each change of a key with
//   willChangeValueForKey/didChangeValueForKey (or the indexed forms). Observers of a
//   key get the "did" call; those that asked for prior notice also the "will" call.
// - observe() returns an ObservationToken; destroying (or invalidating) the token ends
//   the observation. A token may outlive its object (it then does nothing).
// - Announcements are delivered on the announcing thread, outside the object's locks,
//   in registration order; an observer may drop its own or other tokens meanwhile.
//   Once invalidate() returns, the observer is not running on another thread and will
//   not run again.
// - Dependent keys: a key declared dependent on others is announced whenever they are.
//
// Threads: observe, invalidate and the announcements may be called from any thread.
// Following a key path through child objects reads the children on the announcing
// thread; an object must not be destroyed while another thread announces its changes
// or those of its children (interface objects live and change on the main thread).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/PlistValue.h"

namespace kavrell {

enum class KeyValueChangeKind { Setting, Insertion, Removal, Replacement };

struct KeyValueChange {
  KeyValueChangeKind kind = KeyValueChangeKind::Setting;
  std::string keyPath;          // the observed key path
  std::vector<size_t> indexes;  // ascending; indexed changes only
  bool isPrior = false;         // the "will" announcement
  // With the options below: the key path's value (registry) before and after the change.
  PlistValue oldValue;
  PlistValue newValue;
};

struct KeyValueObservingOptions {
  bool prior = false;     // also deliver the "will" announcement
  bool initial = false;   // deliver one Setting change at once, from observe()
  bool oldValue = false;  // fill KeyValueChange::oldValue (read at the "will" announcement)
  bool newValue = false;  // fill KeyValueChange::newValue (read at the "did" announcement)
};

namespace kvo_detail {
class ObservationState;
class ObserverList;
struct Access;
}  // namespace kvo_detail

class ObservationToken {
 public:
  ObservationToken() = default;
  explicit ObservationToken(std::shared_ptr<kvo_detail::ObservationState> state) : state_(std::move(state)) {}
  ~ObservationToken() { invalidate(); }
  ObservationToken(ObservationToken&&) noexcept = default;
  ObservationToken& operator=(ObservationToken&& other) noexcept {
    if (this != &other) {
      invalidate();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ObservationToken(const ObservationToken&) = delete;
  ObservationToken& operator=(const ObservationToken&) = delete;

  // Ends the observation; later announcements no longer reach the observer.
  void invalidate();
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<kvo_detail::ObservationState> state_;
};

class KeyValueObservable;

// The keys of one class: how to read and set each as a PlistValue, which keys hold
// child objects (followed by dotted key paths), and which key paths affect a key
// (a "displayName" that changes with "firstName"; "self" that changes with any listed
// key). A registry names its superclass's registry, whose keys it inherits. Classes
// keep their registry in a function-local static and answer it from keyPathRegistry();
// it is filled once and read from any thread afterwards.
class KeyPathRegistry {
 public:
  using Getter = std::function<PlistValue(const KeyValueObservable&)>;
  using Setter = std::function<void(KeyValueObservable&, const PlistValue&)>;
  using ChildGetter = std::function<KeyValueObservable*(const KeyValueObservable&)>;

  struct Entry {
    Getter get;
    Setter set;         // empty: read-only
    ChildGetter child;  // set for keys holding an object
  };

  explicit KeyPathRegistry(std::string className, const KeyPathRegistry* superclass = nullptr)
      : className_(std::move(className)), superclass_(superclass) {}

  // A key with a value; the setter is expected to announce its change itself, as every
  // setter of an observable class does.
  template <class T, class Get>
  KeyPathRegistry& value(const std::string& key, Get get) {
    return add(key, {[get](const KeyValueObservable& o) -> PlistValue {
                       auto* t = dynamic_cast<const T*>(&o);
                       return t ? PlistValue(get(*t)) : PlistValue();
                     },
                     {},
                     {}});
  }
  template <class T, class Get, class Set>
  KeyPathRegistry& value(const std::string& key, Get get, Set set) {
    value<T>(key, get);
    entries_[key].set = [set](KeyValueObservable& o, const PlistValue& v) {
      if (auto* t = dynamic_cast<T*>(&o)) set(*t, v);
    };
    return *this;
  }
  // A key holding a child object (or none); the pointer stays valid while the parent
  // holds the child under that key.
  template <class T, class Get>
  KeyPathRegistry& child(const std::string& key, Get get) {
    return add(key, {{}, {}, [get](const KeyValueObservable& o) -> KeyValueObservable* {
                       auto* t = dynamic_cast<const T*>(&o);
                       return t ? get(*t) : nullptr;
                     }});
  }
  // Changes of the key paths (relative to the object) are announced as changes of key.
  KeyPathRegistry& affecting(const std::string& key, std::vector<std::string> keyPaths);

  const std::string& className() const { return className_; }
  const KeyPathRegistry* superclass() const { return superclass_; }
  // Whether this class is the named one or derives from it.
  bool isKindOf(const std::string& className) const;
  // The entry of key here or in a superclass; nullptr when none.
  const Entry* find(const std::string& key) const;
  // Key paths affecting key, own and inherited.
  std::vector<std::string> keyPathsForValuesAffecting(const std::string& key) const;

 private:
  KeyPathRegistry& add(const std::string& key, Entry entry);

  std::string className_;
  const KeyPathRegistry* superclass_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, std::vector<std::string>> affecting_;
};

class KeyValueObservable {
 public:
  using Observer = std::function<void(const KeyValueChange&)>;

  KeyValueObservable();
  virtual ~KeyValueObservable();
  KeyValueObservable(const KeyValueObservable&) = delete;
  KeyValueObservable& operator=(const KeyValueObservable&) = delete;

  // Observes a key, or a dotted key path through child objects that the class's
  // registry names (see below).
  [[nodiscard]] ObservationToken observe(const std::string& keyPath, Observer observer,
                                         KeyValueObservingOptions options = {});

  void willChangeValueForKey(const std::string& key);
  void didChangeValueForKey(const std::string& key);
  void willChange(KeyValueChangeKind kind, const std::vector<size_t>& indexes, const std::string& key);
  void didChange(KeyValueChangeKind kind, const std::vector<size_t>& indexes, const std::string& key);

  // The class's keys; the base registry ("KeyValueObservable") has none.
  virtual const KeyPathRegistry& keyPathRegistry() const;
  // The value at a dotted key path; None for an unknown key, a key holding an object,
  // or a missing child on the way.
  PlistValue valueForKeyPath(const std::string& keyPath) const;
  // Sets the value through the registry's setter; false when the key path names no
  // settable key. "self" names the object itself.
  bool setValueForKeyPath(const PlistValue& value, const std::string& keyPath);
  // The child object at a dotted key path ("self": this object), or nullptr.
  KeyValueObservable* objectForKeyPath(const std::string& keyPath) const;

 private:
  friend struct kvo_detail::Access;
  std::shared_ptr<kvo_detail::ObserverList> observers_;
};

}  // namespace kavrell
