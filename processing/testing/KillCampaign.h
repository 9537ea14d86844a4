// KillCampaign: the loop of the random kill tests. It times one run of the child's work
// to its end (the kills are spread around that length), seeds its delays from
// KAVRELL_KILL_SEED or at random, and then kills fresh children one after another,
// checking the files they leave after each kill.
//
// KAVRELL_KILL_LOOPS sets the number of kills (the test's default is kept short for CI);
// KAVRELL_KILL_SEED replays the kill delays of a run whose seed a failure printed.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <utility>

#include "processing/testing/KilledChild.h"

namespace kavrell::testing {

class KillCampaign {
 public:
  // `start` starts a child on its work; the child tells `started` before the work and
  // `done` once the work has ended well. `work` names it in messages ("merge").
  KillCampaign(std::function<KilledChild()> start, char started, char done, std::string work)
      : start_(std::move(start)), started_(started), done_(done), work_(std::move(work)) {
    const char* seed = std::getenv("KAVRELL_KILL_SEED");
    seed_ = seed && *seed ? std::strtoull(seed, nullptr, 0) : std::random_device()();
    random_.seed(seed_);
  }

  // Runs one child to the end of its work; its length spreads the kills. Call it through
  // ASSERT_NO_FATAL_FAILURE.
  void timeOneRun(std::chrono::seconds limit = std::chrono::seconds(240)) {
    auto child = start_();
    ASSERT_TRUE(child.waitFor(started_, std::chrono::seconds(60))) << "the child did not start";
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.waitFor(done_, limit)) << "the child did not " << work_;
    cycle_ = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin);
    const int status = child.reap();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }

  // Starts a child and kills it at a random moment; whether it had ended its work first.
  bool killOnce() {
    auto child = start_();
    EXPECT_TRUE(child.waitFor(started_, std::chrono::seconds(60))) << "the child did not start";
    const bool ended = child.killAfterRandomDelay(cycle_, random_, done_);
    if (ended) ++endedBeforeKill_;
    ++kills_;
    return ended;
  }

  // Names the seed and the kill, for the trace of a check.
  std::string context() const {
    return "KAVRELL_KILL_SEED=" + std::to_string(seed_) + ", kill " + std::to_string(kills_);
  }

  // Kills KAVRELL_KILL_LOOPS children (`defaultKills` without the setting) while no
  // failure was seen: `reset` restores the files each kill starts from (may be empty),
  // `check` judges what the kill left, given the context to trace.
  void run(int defaultKills, const std::function<void()>& reset, const std::function<void(const std::string&)>& check,
           const std::string& name = {}) {
    const char* loops = std::getenv("KAVRELL_KILL_LOOPS");
    const int kills = loops && *loops ? std::max(1, std::atoi(loops)) : defaultKills;
    kills_ = endedBeforeKill_ = 0;
    for (int k = 0; k < kills && !::testing::Test::HasFailure(); ++k) {
      if (reset) reset();
      if (::testing::Test::HasFailure()) break;
      killOnce();
      check((name.empty() ? "" : name + ": ") + context());
    }
    report(name);
  }

  // One line on standard output: the kills, the length of one run, the seed.
  void report(const std::string& name = {}) const {
    std::cout << (name.empty() ? "" : name + ": ") << kills_ << " kills (" << work_ << " " << cycle_.count() / 1000
              << " ms; " << endedBeforeKill_ << " ended before the kill) (KAVRELL_KILL_SEED=" << seed_ << ")\n";
  }

  std::chrono::microseconds cycle() const { return cycle_; }

 private:
  std::function<KilledChild()> start_;
  char started_, done_;
  std::string work_;
  std::chrono::microseconds cycle_{0};
  uint64_t seed_ = 0;
  std::mt19937_64 random_;
  int kills_ = 0, endedBeforeKill_ = 0;
};

}  // namespace kavrell::testing
