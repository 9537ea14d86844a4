/*
 * Moves a window's state between live objects and one archived blob. On ordering out, orderWindow
 * has currentViewState gather and encode the records and passes the bytes to preserveViewState; on
 * the first ordering in, the bytes from preservedViewState go to setCurrentViewState, which
 * decodes them and hands the records to applyRecord. Four reserved identifiers route a record to
 * the window's own objects, and other records are looked up in the content view tree. Both storage
 * methods are virtual, so a subclass can change where the bytes live without touching this flow.
 */
#include "desktop/shell/model/WBPersistentViewWindow.h"

#include <cctype>
#include <functional>

#include "foundation/KLException.h"
#include "foundation/WBUserPreferences.h"
#include "platform/SystemLog.h"

namespace kavrell {
namespace {

// ASCII letters and digits pass; other bytes become '%' and two hex digits, so "Log: Home 1" gives
// "Log%3A%20Home%201" (':' is 0x3A, hex[3] and hex[10]). The 0x80 test keeps the result the same
// in locales that count higher bytes as letters, and the unsigned loop variable keeps isalnum
// within its defined range.
std::string percentEncodedTitle(const std::string& title) {
  static const char* hex = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : title) {
    if (std::isalnum(c) && c < 0x80) {
      encoded += char(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  return encoded;
}

[[noreturn]] void invalidArchiveData() {
  raisePlistFailure("Bug", "invalid archive data", {});
}

std::string exceptionDescription(const std::exception& e) {
  if (auto* kl = dynamic_cast<const KLException*>(&e)) return kl->description();
  return e.what();
}

// Every view of the tree that takes part, a view before its subviews.
void collectViews(const RestorableView& view, const RestorableView& contentView,
                  std::vector<WBRestorableViewDataRef>& records, int depth) {
  // The content view has depth 0, so views down to depth 1000 are recorded and deeper ones are
  // left out. Without the limit, a tree that leads back to itself would recurse until the stack
  // ran out.
  if (depth > 1000) return;
  // A null record means this view does not take part; its subviews are still visited and may.
  if (auto record = WBRestorableViewData::makeWithView(view, contentView)) records.push_back(std::move(record));
  for (const RestorableView* subview : view.subviews())
    if (subview) collectViews(*subview, contentView, records, depth + 1);
}

}  // namespace

WBPersistentViewWindow::WBPersistentViewWindow(std::shared_ptr<WBUserPreferences> defaults, std::string domain)
    : defaults_(std::move(defaults)), domain_(std::move(domain)) {
  WBRestorableViewData::registerArchivedClasses();
}

WBPersistentViewWindow::~WBPersistentViewWindow() = default;

const KeyPathRegistry& WBPersistentViewWindow::windowKeyPathRegistry() {
  // The static is built once, on the first call. Both a getter and a setter are given because
  // persistantStateKeyPathsForObject adds "persistentViewState" just for classes that have the
  // two.
  static const KeyPathRegistry registry = [] {
    KeyPathRegistry r(kClassName);
    r.value<WBPersistentViewWindow>(
        "persistentViewState", [](const WBPersistentViewWindow& w) { return w.persistentViewState(); },
        [](WBPersistentViewWindow& w, const PlistValue& v) { w.setPersistentViewState(v); });
    return r;
  }();
  return registry;
}

PlistValue WBPersistentViewWindow::persistentViewState() const {
  return PlistDictionary{{"frame", frame().toPlist()}};
}

void WBPersistentViewWindow::setPersistentViewState(const PlistValue& state) {
  // A state without a readable frame leaves the window where it is.
  if (auto frame = ViewStateRect::fromPlist(state["frame"])) setFrame(*frame);
}

// The order of the records is also the order of restoring: the window's frame is set before its
// views, and a view before its subviews.
PlistData WBPersistentViewWindow::currentViewState() const {
  std::vector<WBRestorableViewDataRef> records;
  auto add = [&](const KeyValueObservable* object, const char* identifier) {
    if (!object) return;
    if (auto record = WBRestorableViewData::makeWithObject(*object, std::string(identifier)))
      records.push_back(std::move(record));
  };
  add(this, kWindowStateIdentifier);
  KeyValueObservable* controller = windowController();
  KeyValueObservable* delegate = windowDelegate();
  // An object that is both delegate and controller is recorded once, under the controller's
  // identifier; otherwise it would be captured and restored twice.
  if (delegate != controller) add(delegate, kDelegateStateIdentifier);
  add(controller, kControllerStateIdentifier);
  add(contentViewController(), kContentControllerStateIdentifier);
  if (const RestorableView* content = contentView()) collectViews(*content, *content, records, 0);
  return encodeViewState(records);
}

void WBPersistentViewWindow::setCurrentViewState(const PlistData& data) {
  std::vector<WBRestorableViewDataRef> records;
  try {
    // The whole array is decoded before the first record is applied, so a bad last record cannot
    // leave the window half restored.
    records = decodeViewState(data);
  } catch (const std::exception& e) {
    SystemLog::write(SystemLog::Type::Error, "window restoration data invalid: " + exceptionDescription(e));
    return;
  }
  for (const auto& record : records) applyRecord(*record);
}

void WBPersistentViewWindow::applyRecord(const WBRestorableViewData& record) {
  // A record without an identifier becomes "", which equals none of the reserved names, and so is
  // searched for as a view.
  const std::string identifier = record.identifier().value_or("");
  auto restoreInto = [&](KeyValueObservable* object) {
    if (object) record.restoreObject(*object);
  };
  if (identifier == kWindowStateIdentifier)
    restoreInto(this);
  else if (identifier == kDelegateStateIdentifier)
    restoreInto(windowDelegate());
  else if (identifier == kControllerStateIdentifier)
    restoreInto(windowController());
  else if (identifier == kContentControllerStateIdentifier)
    restoreInto(contentViewController());
  else if (RestorableView* content = contentView())
    restoreInto(record.viewInWindow(*content));
}

std::vector<WBRestorableViewDataRef> WBPersistentViewWindow::decodeViewState(const PlistData& data) {
  // Repeated here because this static method can run before a window, whose constructor registers
  // the classes, exists.
  WBRestorableViewData::registerArchivedClasses();
  PlistValue root = KeyedUnarchiver::unarchivedValue(
      data, KeyedUnarchiver::ClassSet{KeyedArchiver::kArrayClass, WBRestorableViewData::kClassName});
  if (!root.isArray()) invalidArchiveData();
  std::vector<WBRestorableViewDataRef> records;
  for (const auto& item : *root.array()) {
    const auto* object = item.object();
    // An item that is no object, or an object of another class, rejects the whole data rather than
    // being skipped.
    auto record = object ? std::dynamic_pointer_cast<const WBRestorableViewData>(*object) : nullptr;
    if (!record) invalidArchiveData();
    records.push_back(std::move(record));
  }
  return records;
}

PlistData WBPersistentViewWindow::encodeViewState(const std::vector<WBRestorableViewDataRef>& records) {
  WBRestorableViewData::registerArchivedClasses();
  PlistArray array;
  for (const auto& record : records) array.emplace_back(PlistObjectRef(record));
  return KeyedArchiver::archivedData(array);
}

std::string WBPersistentViewWindow::persistentViewStateKey() const {
  std::string name;
  // An empty identifier counts as none; otherwise all windows with one would share the bare key
  // "WBViewState-".
  if (auto identifier = windowIdentifier(); identifier && !identifier->empty())
    name = *identifier;
  else if (auto file = interfaceFileName(); !file.empty())
    name = file;
  else {
    name = restorableClassName(*this);
    if (name == kClassName) name += percentEncodedTitle(title());
  }
  return "WBViewState-" + name;
}

void WBPersistentViewWindow::preserveViewState(const PlistData& data) {
  if (defaults_) defaults_->setValue(data, persistentViewStateKey(), domain_);
}

std::optional<PlistData> WBPersistentViewWindow::preservedViewState() const {
  if (!defaults_) return std::nullopt;
  PlistValue value = defaults_->valueForKey(persistentViewStateKey(), domain_);
  // A stored value of another kind than data is treated as nothing stored.
  if (const auto* data = value.data()) return *data;
  return std::nullopt;
}

void WBPersistentViewWindow::orderWindow(bool orderingIn) {
  if (orderingIn) {
    if (stateRestored_) return;
    // Set before the restore, so a window with missing or unreadable state also counts as shown,
    // and its next ordering out stores a new one.
    stateRestored_ = true;
    if (auto data = preservedViewState()) setCurrentViewState(*data);
    return;
  }
  // A window never shown holds its interface-file layout, not the user's: storing it
  // would overwrite the state the user left.
  if (stateRestored_) preserveViewState(currentViewState());
}

}  // namespace kavrell
