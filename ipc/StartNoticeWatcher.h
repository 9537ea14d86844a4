// StartNoticeWatcher: tells when a service announces its start. A service that has come
// up renames "<service>.started" into the folder of its socket; this watches such folders
// (inotify) and calls the handler with the service name. A folder that does not exist yet
// (or was removed) is looked for again every retry interval.
// The handler runs on the watcher's own thread, one notice at a time; the watcher stops
// (and the handler has returned) once the destructor returns.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavrell {

class StartNoticeWatcher {
 public:
  using Handler = std::function<void(const std::string& serviceName)>;
  static constexpr const char* kNoticeSuffix = ".started";

  // folders: absolute paths.
  StartNoticeWatcher(std::vector<std::string> folders, Handler handler,
                     std::chrono::milliseconds retryInterval = std::chrono::seconds(1));
  ~StartNoticeWatcher();
  StartNoticeWatcher(const StartNoticeWatcher&) = delete;
  StartNoticeWatcher& operator=(const StartNoticeWatcher&) = delete;

  // Whether folder is watched now (it existed when last looked for).
  bool watching(const std::string& folder) const;

  // The service a notice file of name announces, or empty: "<service>.started", not hidden.
  static std::string serviceOfNotice(const std::string& name);

 private:
  void run();
  void watchMissingFolders();
  void readEvents();

  const std::vector<std::string> folders_;
  const Handler handler_;
  const std::chrono::milliseconds retryInterval_;
  int inotify_ = -1;
  int stop_ = -1;
  mutable std::mutex watchesLock_;
  std::map<int, std::string> watches_;  // watch descriptor → folder
  std::thread thread_;
};

}  // namespace kavrell
