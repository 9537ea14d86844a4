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
// - Dependent keys: a key declared dependent on others is announced whenever they are.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kavrell {

enum class KeyValueChangeKind { Setting, Insertion, Removal, Replacement };

struct KeyValueChange {
  KeyValueChangeKind kind = KeyValueChangeKind::Setting;
  std::string keyPath;          // the observed key path
  std::vector<size_t> indexes;  // ascending; indexed changes only
  bool isPrior = false;         // the "will" announcement
};

struct KeyValueObservingOptions {
  bool prior = false;    // also deliver the "will" announcement
  bool initial = false;  // deliver one Setting change at once, from observe()
};

namespace kvo_detail {
class ObservationState;
}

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

 private:
  std::shared_ptr<void> observers_;  // owned by the implementation
};

}  // namespace kavrell
