// The process-wide memory-pressure signal. Long-running commands keep large in-memory
// package sets that give memory back when the system runs short; they observe the
// in-process notification "WBMemPressureChange" (no object, user information "pressure":
// 1 normal, 2 warning, 4 critical) on the default notification center.
//
// Linux has no memory-pressure event source, so the source is a poller: once a second,
// on its own serial queue "memorypressure.source", it reads the kernel's pressure-stall
// information (/proc/pressure/memory) and posts the notification whenever the level
// changes; the first reading is posted as soon as the source is started. Levels from
// the 10-second averages (percent of wall time in which tasks stalled on memory):
//   critical (4): "full" avg10 >= 10, or "some" avg10 >= 40
//   warning  (2): "full" avg10 >= 2,  or "some" avg10 >= 10
//   normal   (1): otherwise
// When the file is missing (a kernel without pressure-stall information) or cannot be
// parsed, the level stays normal: one "#debug#" line says so and polling stops.
//
// Threads: every function may be called from any thread. CurrentMemoryPressure is an
// atomic read; RepostMemoryPressure posts on the calling thread; the source posts on
// its queue. The source lives until the process ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kavrell {

inline constexpr uint64_t kMemoryPressureNormal = 1;
inline constexpr uint64_t kMemoryPressureWarning = 2;
inline constexpr uint64_t kMemoryPressureCritical = 4;
inline constexpr const char* kMemPressureChangeNotification = "WBMemPressureChange";
inline constexpr const char* kMemPressureKey = "pressure";

// Where the source takes the level from: the kernel's file in use, another in tests.
class MemoryPressureProbe {
 public:
  virtual ~MemoryPressureProbe() = default;
  // The level now; nullopt when the facility is not available.
  virtual std::optional<uint64_t> level() = 0;
};

// Reads a pressure-stall file ("/proc/pressure/memory" unless told otherwise).
class PressureStallProbe : public MemoryPressureProbe {
 public:
  explicit PressureStallProbe(std::string path = "/proc/pressure/memory") : path_(std::move(path)) {}
  std::optional<uint64_t> level() override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The level for the text of a pressure-stall file; nullopt when it holds no "some"
// line with an avg10 value.
std::optional<uint64_t> MemoryPressureLevelFromStallText(const std::string& text);

// Starts the source when there is none; answers whether this call started it.
bool StartMemoryPressureSource();
// Posts the notification again with the current level.
void RepostMemoryPressure();
// The current level; 0 until the source's first reading.
uint64_t CurrentMemoryPressure();

// For tests: the probe the source reads (null: the kernel's file). Takes effect at the
// next reading.
void SetMemoryPressureProbe(std::shared_ptr<MemoryPressureProbe> probe);
// For tests: takes a reading now, on the source's queue, and waits for it (posting when
// the level changed). Does nothing before the source is started.
void CheckMemoryPressureNow();

}  // namespace kavrell
