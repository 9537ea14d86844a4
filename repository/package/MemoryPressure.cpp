#include "repository/package/MemoryPressure.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include "foundation/Logr.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

namespace {

constexpr auto kPollInterval = std::chrono::seconds(1);

// Stall thresholds, percent of the last ten seconds (see the header).
constexpr double kFullCritical = 10.0;
constexpr double kSomeCritical = 40.0;
constexpr double kFullWarning = 2.0;
constexpr double kSomeWarning = 10.0;

struct PressureSource {
  std::mutex lock;
  bool started = false;
  bool unavailableLogged = false;
  std::shared_ptr<MemoryPressureProbe> probe;
  DispatchQueue queue;
  DispatchTimer timer;
  std::atomic<uint64_t> level{0};
};

PressureSource& source() {
  // Never destroyed: the poller may still fire while the process exits.
  static auto* state = new PressureSource();
  return *state;
}

// The avg10 value of the line that begins with `kind`, when there is one.
std::optional<double> averageOfLine(const std::string& text, const std::string& kind) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(kind + " ", 0) != 0) continue;
    size_t at = line.find("avg10=");
    if (at == std::string::npos) return std::nullopt;
    const char* begin = line.data() + at + 6;
    const char* end = line.data() + line.size();
    double value = 0;
    auto [stop, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || stop == begin) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

void post(uint64_t level) {
  PlistDictionary info;
  info[kMemPressureKey] = PlistValue(level);
  NotificationCenter::defaultCenter().post(kMemPressureChangeNotification, {}, info);
}

// One reading, on the source's queue: keeps the level and posts it when it changed.
void takeReading() {
  PressureSource& s = source();
  std::shared_ptr<MemoryPressureProbe> probe;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    probe = s.probe;
  }
  if (!probe) probe = std::make_shared<PressureStallProbe>();
  std::optional<uint64_t> reading = probe->level();
  if (!reading) {
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.unavailableLogged) {
      s.unavailableLogged = true;
      Logr::log(kLogDebug, nullptr, "memory pressure information not available; pressure stays normal");
    }
    // Only the kernel's file stops the poller; a test probe may come back.
    if (!s.probe && s.timer) s.timer.cancel();
    reading = kMemoryPressureNormal;
  }
  uint64_t previous = s.level.exchange(*reading);
  if (previous != *reading) post(*reading);
}

}  // namespace

std::optional<uint64_t> MemoryPressureLevelFromStallText(const std::string& text) {
  std::optional<double> some = averageOfLine(text, "some");
  if (!some) return std::nullopt;
  double full = averageOfLine(text, "full").value_or(0.0);
  if (full >= kFullCritical || *some >= kSomeCritical) return kMemoryPressureCritical;
  if (full >= kFullWarning || *some >= kSomeWarning) return kMemoryPressureWarning;
  return kMemoryPressureNormal;
}

std::optional<uint64_t> PressureStallProbe::level() {
  std::ifstream in(path_);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return MemoryPressureLevelFromStallText(text.str());
}

bool StartMemoryPressureSource() {
  PressureSource& s = source();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.started) return false;
  s.started = true;
  s.queue = DispatchQueue::serial("memorypressure.source");
  // The first reading comes at once, as a registration would post it.
  s.timer = DispatchTimer::repeating(s.queue, std::chrono::seconds(0), kPollInterval, takeReading);
  return true;
}

void RepostMemoryPressure() { post(CurrentMemoryPressure()); }

uint64_t CurrentMemoryPressure() { return source().level.load(); }

void SetMemoryPressureProbe(std::shared_ptr<MemoryPressureProbe> probe) {
  PressureSource& s = source();
  std::lock_guard<std::mutex> guard(s.lock);
  s.probe = std::move(probe);
}

void CheckMemoryPressureNow() {
  DispatchQueue queue;
  {
    PressureSource& s = source();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.started) return;
    queue = s.queue;
  }
  queue.sync(takeReading);
}

}  // namespace kavrell
