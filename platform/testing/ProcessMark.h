// A process the tests watch without being its parent (an engine another program started):
// known by its number and its start time, so that a later process given the same number
// is not taken for it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kavrell::testing {

class ProcessMark {
 public:
  static ProcessMark of(pid_t pid) {
    const auto fields = statFields(pid);
    return ProcessMark(pid, fields && fields->size() > kStartTime ? (*fields)[kStartTime] : std::string());
  }

  pid_t pid() const { return pid_; }

  // Gone, a zombie nobody reaped yet, or its number now another process's.
  bool ended() const {
    const auto fields = statFields(pid_);
    return !fields || fields->size() <= kStartTime || (*fields)[0] == "Z" || (*fields)[kStartTime] != started_;
  }

  // For a failure's message: the process's state and where each of its threads waits.
  std::string describe() const {
    std::string text = "process " + std::to_string(pid_);
    const auto fields = statFields(pid_);
    if (!fields || fields->empty()) return text + " gone";
    text += " state " + (*fields)[0];
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
      std::ifstream name(task.path() / "comm"), channel(task.path() / "wchan");
      std::string comm, wchan;
      std::getline(name, comm);
      std::getline(channel, wchan);
      text += "\n  thread " + task.path().filename().string() + " " + comm + " waits in " + wchan;
    }
    return text;
  }

 private:
  // Field 22 of /proc/<pid>/stat, counted from the state (field 3).
  static constexpr size_t kStartTime = 19;

  ProcessMark(pid_t pid, std::string started) : pid_(pid), started_(std::move(started)) {}

  // The fields of /proc/<pid>/stat after the command name (state first); none when gone.
  static std::optional<std::vector<std::string>> statFields(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return std::nullopt;
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
  }

  pid_t pid_;
  std::string started_;
};

}  // namespace kavrell::testing
