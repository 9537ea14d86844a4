/*
 * Chooses, for each icon request, between the one installed source and the built-in drawings. The
 * installed source sits in a function-local static guarded by a mutex; iconData takes its own
 * shared pointer through current() and calls the source after that lock is released. An empty
 * answer, a wrong length or a std::exception all fall through to DrawnIconSource.
 */
#include "desktop/shell/model/IconSource.h"

#include <mutex>
#include <set>
#include <utility>

#include "catalog/metadata/IconFormat.h"
#include "desktop/shell/model/DrawnIconSource.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"

namespace kavrell {

namespace {

std::mutex& sourceLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<IconSource>& installedSource() {
  static std::shared_ptr<IconSource> source;
  return source;
}

// A source's bad answer is reported once per type and size, not on every icon drawn.
bool firstComplaintAbout(uint32_t type, unsigned pixels) {
  static std::mutex lock;
  static std::set<std::pair<uint32_t, unsigned>> reported;
  std::lock_guard<std::mutex> guard(lock);
  // True only when the pair is new. Wrong lengths and exceptions share this set, so a type and
  // size reported for one stays silent for the other.
  return reported.emplace(type, pixels).second;
}

}  // namespace

std::shared_ptr<IconSource> IconSource::setCurrent(std::shared_ptr<IconSource> source) {
  std::lock_guard<std::mutex> guard(sourceLock());
  // The old source is handed to the caller, so its last reference is not dropped under the lock.
  return std::exchange(installedSource(), std::move(source));
}

std::shared_ptr<IconSource> IconSource::current() {
  std::lock_guard<std::mutex> guard(sourceLock());
  return installedSource();
}

std::optional<std::vector<uint8_t>> IconSource::iconData(uint32_t type, unsigned pixels) {
  if (pixels < kSmallestIconSourcePixels || pixels > kLargestIconSourcePixels)
    throw KLException(KLException::Bug, "invalid icon size").setDecimalDetail(long(pixels), "pixels");
  if (auto source = current()) {
    try {
      auto data = source->iconForType(type, pixels);
      if (data && data->size() == size_t(pixels) * pixels * 4) return data;
      if (data && firstComplaintAbout(type, pixels))
        Logr::debugFormat("icon source gave %zu bytes for '%s' at %u pixels; drawn icon used", data->size(),
                          IconTypeName(type).c_str(), pixels);
    } catch (const std::exception& e) {
      if (firstComplaintAbout(type, pixels)) Logr::log(kLogCurious, e);
    }
  }
  return DrawnIconSource().iconForType(type, pixels);
}

}  // namespace kavrell
