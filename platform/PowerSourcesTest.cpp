/*
 * Checks the reading of power supplies against small folders of attribute files, and the monitor
 * against a very short quiet spell. A table pairs each set of supplies with the state it must
 * give; every row is written to a folder of its own and read back through stateAt. The
 * process-wide root and the monitor's thread have separate tests, which must leave no override and
 * no thread behind.
 */
#include "platform/PowerSources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using Attributes = std::map<std::string, std::string>;
using Supplies = std::map<std::string, Attributes>;

// Each value ends in a line break, as in the kernel's files. The root itself must exist already
// when there are no supplies, since nothing is made then.
void writeSupplies(const std::string& root, const Supplies& supplies) {
  for (const auto& [name, attributes] : supplies) {
    std::filesystem::create_directories(root + "/" + name);
    for (const auto& [attribute, value] : attributes) {
      std::ofstream(root + "/" + name + "/" + attribute) << value << "\n";
    }
  }
}

// remainingSeconds is compared only for rows on battery, because it has no meaning otherwise.
struct PowerCase {
  const char* name;
  Supplies supplies;
  bool onBattery;
  double charge;
  double remainingSeconds;
};

constexpr double kUnknown = PowerSourceState::kUnknownRemainingSeconds;

// The numbers follow from the attributes: 20000000 of 80000000 is a charge of 0.25, and at a power
// of 10000000 it lasts two hours, 7200 seconds. In the unreadable row each source fails in its own
// way, a word, a full value of zero and a negative time, so both results fall back to their
// defaults.
const PowerCase kPowerCases[] = {
    {"no supply", {}, false, 1, kUnknown},
    {"mains online", {{"AC", {{"type", "Mains"}, {"online", "1"}}}}, false, 1, kUnknown},
    {"mains offline", {{"AC", {{"type", "Mains"}, {"online", "0"}}}}, true, 1, kUnknown},
    // Only the first supply by name is examined.
    {"mains first, battery discharging",
     {{"AC", {{"type", "Mains"}, {"online", "1"}}},
      {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "10"}}}},
     false, 1, kUnknown},
    {"battery first, discharging",
     {{"ADP1", {{"type", "Mains"}, {"online", "1"}}},
      {"AAA", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "40"}}}},
     true, 0.4, kUnknown},
    {"battery charging", {{"BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"capacity", "40"}}}}, false, 1, kUnknown},
    {"battery full", {{"BAT0", {{"type", "Battery"}, {"status", "Full"}}}}, false, 1, kUnknown},
    {"energy over full, energy over power",
     {{"BAT0",
       {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "20000000"}, {"energy_full", "80000000"},
        {"power_now", "10000000"}}}},
     true, 0.25, 7200},
    {"charge over full, time to empty",
     {{"BAT0",
       {{"type", "Battery"}, {"status", "Discharging"}, {"charge_now", "1500"}, {"charge_full", "3000"},
        {"time_to_empty_now", "1200"}}}},
     true, 0.5, 1200},
    {"capacity wins over energy",
     {{"BAT0",
       {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "90"}, {"energy_now", "1"},
        {"energy_full", "100"}}}},
     true, 0.9, kUnknown},
    {"no power drawn is unknown time",
     {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "5000"}, {"power_now", "0"}}}},
     true, 1, kUnknown},
    {"unreadable numbers count as missing",
     {{"BAT0",
       {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "lots"}, {"energy_full", "0"},
        {"energy_now", "5"}, {"time_to_empty_now", "-3"}}}},
     true, 1, kUnknown},
    {"UPS discharging", {{"ups", {{"type", "UPS"}, {"status", "Discharging"}, {"capacity", "70"}}}}, true, 0.7, kUnknown},
    {"USB supply", {{"usb", {{"type", "USB"}, {"online", "0"}}}}, false, 1, kUnknown},
};

TEST(PowerSourcesTest, TheFirstSupplyByNameTellsBatteryChargeAndRemainingTime) {
  for (const PowerCase& c : kPowerCases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each row, since a supply left from an earlier row could sort first and be
    // examined instead.
    testing::TemporaryFolder root("power");
    writeSupplies(root.path(), c.supplies);
    PowerSourceState state = PowerSources::stateAt(root.path());
    EXPECT_EQ(state.onBattery, c.onBattery);
    EXPECT_DOUBLE_EQ(state.charge, c.charge);
    if (c.onBattery) {
      EXPECT_DOUBLE_EQ(state.remainingSeconds, c.remainingSeconds);
    }
  }
}

TEST(PowerSourcesTest, AMissingRootIsExternalPowerAndTheRootCanBeSet) {
  EXPECT_FALSE(PowerSources::stateAt("/nonexistent/power_supply").onBattery);
  testing::TemporaryFolder root("power");
  writeSupplies(root.path(), {{"BAT1", {{"type", "Battery"}, {"status", "Discharging"}}}});
  PowerSources::setRoot(root.path());
  EXPECT_EQ(PowerSources::root(), root.path());
  EXPECT_TRUE(PowerSources::current().onBattery);
  // The override belongs to the whole process, so it is taken back before other tests call
  // current().
  PowerSources::setRoot(std::nullopt);
  EXPECT_EQ(PowerSources::root(), PowerSources::kDefaultRoot);
}

// Two calls are awaited to show that the quiet look repeats. The 30 seconds are an upper limit for
// a slow machine; normally the wait ends after some 20 milliseconds.
TEST(PowerSourcesTest, TheMonitorLooksAfterAQuietSpellAndStopsWhenDestroyed) {
  std::mutex mutex;
  std::condition_variable called;
  int calls = 0;
  {
    PowerSourceMonitor monitor(
        [&] {
          std::lock_guard lock(mutex);
          ++calls;
          called.notify_all();
        },
        std::chrono::milliseconds(10));
    // Declared after the monitor, so it is released before the monitor is destroyed. The other way
    // round, the destructor would join a thread whose handler may be waiting for this mutex.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(called.wait_for(lock, std::chrono::seconds(30), [&] { return calls >= 2; }));
  }
  // Destroyed: the handler never runs again.
  int callsAtEnd = calls;
  // Three quiet spells long, enough for a thread still running to be noticed. The counter needs no
  // lock here because the monitor's thread has been joined.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(calls, callsAtEnd);
}

}  // namespace
}  // namespace kavrell
