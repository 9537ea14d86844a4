/*
 * Presents one layer as a row: counts, sizes, texts and a tint, worked out on each read from the
 * layer and its statistics. A row may have no layer, and then reports zeros, empty values or
 * false. Rows come from make, which also subscribes them to the layer's duplicate-data notices;
 * these are passed on to the main queue as changes of the displayDuplicate key. The key names
 * announced here must match those in keyPathRegistry.
 */
#include "desktop/browser/model/LayerRowItem.h"

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <mutex>

#include "foundation/HumanReadableString.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "platform/Dispatch.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/SessionStatistics.h"

namespace kavrell {
namespace {

// The largest component in the table is 185, so each scaled value lies between 0 and 1; 46, 109,
// 185 becomes about 0.25, 0.59, 1.0.
constexpr double kTintScale = 185.0;
constexpr int kTintComponents[6][3] = {
    {178, 51, 43}, {174, 114, 20}, {150, 150, 15}, {110, 151, 16}, {46, 109, 185}, {133, 90, 153},
};

// ICU formatters are not safe to share between threads without a lock.
std::mutex& percentFormatterLock() {
  static std::mutex lock;
  return lock;
}

// Made once, on first use, with the default locale of that moment. A failure is kept too: later
// calls return nullptr again, and percentText then gives an empty text.
icu::NumberFormat* percentFormatter() {
  static icu::NumberFormat* formatter = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::NumberFormat* made = icu::NumberFormat::createPercentInstance(icu::Locale::getDefault(), status);
    if (U_FAILURE(status)) {
      delete made;
      return static_cast<icu::NumberFormat*>(nullptr);
    }
    // Percent formats show no decimals by default; raising the minimum to 1 raises the maximum
    // with it, so 0.256 reads 25.6% in an English locale.
    made->setMinimumFractionDigits(1);
    return made;
  }();
  return formatter;
}

}  // namespace

std::shared_ptr<LayerRowItem> LayerRowItem::make(LayerSessionRef layer, int64_t number) {
  auto row = std::make_shared<LayerRowItem>(Passkey{}, std::move(layer), number);
  // Must follow construction: weak_from_this is empty until a shared_ptr owns the row.
  row->observeDuplicateData();
  return row;
}

LayerRowItem::LayerRowItem(Passkey, LayerSessionRef layer, int64_t number) : layer_(std::move(layer)), number_(number) {}

LayerRowItem::~LayerRowItem() {
  // 0 means nothing was subscribed, as for a row without a layer.
  if (duplicateDataObserver_ != 0) NotificationCenter::defaultCenter().removeObserver(duplicateDataObserver_);
}

// The layer posts its new share from the thread that worked it out; the row announces
// it on the main thread, where the views read it.
void LayerRowItem::observeDuplicateData() {
  if (!layer_) return;
  std::weak_ptr<LayerRowItem> weak = weak_from_this();
  duplicateDataObserver_ = NotificationCenter::defaultCenter().addObserver(
      LayerSession::kDuplicateDataKey, static_cast<const void*>(layer_.get()), [weak](const Notification&) {
        // Only a weak pointer travels with the block, so a queued notice neither keeps the row
        // alive nor touches one freed in the meantime.
        DispatchQueue::main().async([weak] {
          if (auto row = weak.lock()) {
            row->willChangeValueForKey("displayDuplicate");
            row->didChangeValueForKey("displayDuplicate");
          }
        });
      });
}

void LayerRowItem::setIncludesRootItem(bool includes) {
  // Setting the same value again announces nothing, which spares observers a needless refresh.
  if (includes == includesRootItem_.load()) return;
  willChangeValueForKey("includesRootItem");
  includesRootItem_.store(includes);
  didChangeValueForKey("includesRootItem");
}

// Null without a layer; the readers below check for null and fall back to 0 or false.
std::shared_ptr<const SessionStatistics> LayerRowItem::statistics() const {
  return layer_ ? layer_->statistics() : nullptr;
}

bool LayerRowItem::merged() const {
  auto stats = statistics();
  return stats && stats->type() == kMergedStatisticsType;
}

bool LayerRowItem::damaged() const { return layer_ && layer_->damaged(); }
bool LayerRowItem::incomplete() const { return layer_ && layer_->incomplete(); }
std::optional<PlistDate> LayerRowItem::date() const { return layer_ ? layer_->sessionDate() : std::nullopt; }

uint32_t LayerRowItem::itemCount() const {
  auto stats = statistics();
  return stats ? stats->itemCount() : 0;
}

uint32_t LayerRowItem::fileCount() const {
  auto stats = statistics();
  return stats ? stats->fileCount() : 0;
}

uint32_t LayerRowItem::folderCount() const {
  auto stats = statistics();
  return stats ? stats->directoryCount() : 0;
}

int64_t LayerRowItem::logicalSize() const {
  auto stats = statistics();
  return stats ? stats->logicalData() : 0;
}

// A layer that is both incomplete and damaged ends in ", partial, repaired".
std::string LayerRowItem::displayDescription() const {
  std::string text = stringWithReadableInteger(long(itemCount())) + " items";
  if (incomplete()) text += ", partial";
  if (damaged()) text += ", repaired";
  return text;
}

// No value for size 0, so an empty layer and one without statistics look the same to the caller.
std::optional<int64_t> LayerRowItem::displaySize() const {
  const int64_t size = logicalSize();
  if (size == 0) return std::nullopt;
  return size;
}

std::string LayerRowItem::displayDuplicate() const {
  const double share = layer_ ? layer_->duplicateData() : 0;
  // Written as a negated test so that NaN gives an empty text too, along with zero and negative
  // shares.
  if (!(share > 0)) return "";
  return percentText(share);
}

std::string LayerRowItem::percentText(double share) {
  // Held from fetching the shared formatter until the text is finished.
  std::lock_guard<std::mutex> lock(percentFormatterLock());
  icu::NumberFormat* formatter = percentFormatter();
  if (!formatter) return "";
  icu::UnicodeString text;
  formatter->format(share, text);
  std::string utf8;
  text.toUTF8String(utf8);
  return utf8;
}

LayerTint LayerRowItem::tintColor() const {
  return includesRootItem() ? tintColorForLayer(number_) : darkGray();
}

LayerTint LayerRowItem::tintColorForLayer(int64_t number) {
  // The remainder keeps the sign of the number in C++, so 6 is added and the remainder taken
  // again: -1 gives 5, and 7 gives 1.
  const int64_t index = ((number % 6) + 6) % 6;
  const int* c = kTintComponents[index];
  return {c[0] / kTintScale, c[1] / kTintScale, c[2] / kTintScale, 1.0};
}

LayerTint LayerRowItem::darkGray() { return {1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0, 1.0}; }

// False means either that the item is absent or that the layer could not be read; the second case
// is logged.
bool LayerRowItem::containsNodeIdentifiedBy(const FullyQualifiedIdentifierRef& identifier) const {
  if (!layer_) return false;
  try {
    // A layer read from the index holds its volumes as stumps until they are grown.
    layer_->growStumps();
    auto root = layer_->layerRoot();
    return root && root->nodeIdentifiedBy(identifier) != nullptr;
  } catch (const std::exception& e) {
    LogLine line = Logr::log(kLogCurious, "Problem encountered while reading layer " + std::to_string(number_));
    Logr::log(kLogDebug, line, e);
    return false;
  }
}

int LayerRowItem::compare(const LayerRowItem& other) const {
  // Compared rather than subtracted, since a 64-bit difference could overflow or lose its sign
  // when narrowed to int.
  if (number_ < other.number_) return -1;
  if (number_ > other.number_) return 1;
  return 0;
}

const KeyPathRegistry& LayerRowItem::keyPathRegistry() const {
  static const KeyPathRegistry registry = [] {
    KeyPathRegistry r("LayerRowItem");
    r.value<LayerRowItem>("includesRootItem", [](const LayerRowItem& row) { return row.includesRootItem(); });
    r.value<LayerRowItem>("number", [](const LayerRowItem& row) { return row.number(); });
    r.value<LayerRowItem>("displayNumber", [](const LayerRowItem& row) { return row.displayNumber(); });
    r.value<LayerRowItem>("displayDescription", [](const LayerRowItem& row) { return row.displayDescription(); });
    r.value<LayerRowItem>("displayDuplicate", [](const LayerRowItem& row) { return row.displayDuplicate(); });
    r.value<LayerRowItem>("itemCount", [](const LayerRowItem& row) { return int64_t(row.itemCount()); });
    r.value<LayerRowItem>("logicalSize", [](const LayerRowItem& row) { return row.logicalSize(); });
    // The tint depends on this flag, so a change of includesRootItem counts as a change of
    // tintColor as well.
    r.affecting("tintColor", {"includesRootItem"});
    return r;
  }();
  return registry;
}

}  // namespace kavrell
