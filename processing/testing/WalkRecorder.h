// Test helpers of the processing library: a walker that records what it processes and
// what the filter leaves out (where a capture leaves a placeholder), and a small tree
// builder.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/WBDirectory.h"
#include "platform/testing/TestSupport.h"
#include "processing/CatalogProcessor.h"
#include "processing/MutationProcessor.h"

namespace kavrell::testing {

struct WalkRecord {
  std::string root;
  std::set<std::string> files;         // processed files, relative to the root
  std::set<std::string> folders;       // folders entered
  std::set<std::string> placeholders;  // items the filter left out
  std::vector<std::string> events;     // hooks in order ("begin x", "file x", ...)
  // Called for each file before it is recorded (may throw).
  std::function<void(const std::string&)> onFile;
  // Called when a subfolder's processor is made.
  std::function<void(const std::string&)> onFolder;

  std::string relative(const std::string& path) const {
    if (path == root) return ".";
    return path.substr(root.size() + 1);
  }
};

template <typename Base>
class RecordingProcessorOf : public Base {
 public:
  RecordingProcessorOf(std::shared_ptr<WBDirectory> directory, const CatalogProcessor::Ref& parent,
                       std::shared_ptr<WalkRecord> record)
      : Base(std::move(directory), parent), record_(std::move(record)) {}

  void beginProcess() override {
    record_->events.push_back("begin " + record_->relative(this->directory()->cPath()));
    Base::beginProcess();
  }
  void endProcess() override { record_->events.push_back("end " + record_->relative(this->directory()->cPath())); }
  void finishProcess() override {
    record_->events.push_back("finish " + record_->relative(this->directory()->cPath()));
    Base::finishProcess();
  }
  void processFile(const WBFileInfo::Ref& item) override {
    std::string name = record_->relative(item->cPath());
    if (record_->onFile) record_->onFile(name);
    record_->files.insert(name);
    record_->events.push_back("file " + name);
  }
  CatalogProcessor::Ref catalogProcessorForSubdirectory(const std::shared_ptr<WBDirectory>& directory) override {
    std::string name = record_->relative(directory->cPath());
    record_->folders.insert(name);
    if (record_->onFolder) record_->onFolder(name);
    return std::make_shared<RecordingProcessorOf<Base>>(directory, this->shared_from_this(), record_);
  }
  void filteredFile(const WBFileInfo::Ref& item) override {
    record_->placeholders.insert(record_->relative(item->cPath()));
  }
  void filteredSubdirectory(const std::shared_ptr<WBDirectory>& directory) override {
    record_->placeholders.insert(record_->relative(directory->cPath()) + "/");
  }

 private:
  std::shared_ptr<WalkRecord> record_;
};

using RecordingProcessor = RecordingProcessorOf<CatalogProcessor>;
using RecordingMutationProcessor = RecordingProcessorOf<MutationProcessor>;

// Walks the folder with the filter; answers what was seen.
inline std::shared_ptr<WalkRecord> walk(const std::string& root, const FilterRef& filter = nullptr,
                                        const std::shared_ptr<ProcessDelegate>& delegate = nullptr) {
  auto record = std::make_shared<WalkRecord>();
  record->root = root;
  auto processor = std::make_shared<RecordingProcessor>(WBDirectory::directoryWithPath(root), nullptr, record);
  if (filter) processor->setFilter(filter);
  processor->setDelegate(delegate);
  processor->process();
  return record;
}

// Makes the files and folders (names ending in "/") below the root, parents first.
inline void makeTree(const std::string& root, const std::vector<std::string>& items) {
  for (const auto& item : items) {
    std::string path = root + "/" + item;
    if (!item.empty() && item.back() == '/') {
      std::filesystem::create_directories(path);
    } else {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      writeFile(path, item);
    }
  }
}

// Whether there is an item at the path (a symbolic link is not followed).
inline bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// How many times the part occurs in the text (log lines), overlapping occurrences included.
inline size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A delegate that cancels at the given checkpoint (0: never), with the status monitor
// it is given (none by default).
class CountingDelegate : public ProcessDelegate {
 public:
  explicit CountingDelegate(int cancelAt = 0, std::shared_ptr<CommandStatusMonitoring> monitor = nullptr)
      : cancelAt_(cancelAt), monitor_(std::move(monitor)) {}
  bool canceled() override { return canceled_; }
  void cancelOrPauseCheckpoint() override {
    ++checkpoints_;
    if (cancelAt_ && checkpoints_ >= cancelAt_) canceled_ = true;
    if (canceled_) throw KLException(KLException::Cancel, "canceled");
  }
  void cancelCheckpoint() override {
    if (canceled_) throw KLException(KLException::Cancel, "canceled");
  }
  void pauseCheckpoint() override {}
  void uncancel() override { canceled_ = false; }
  std::shared_ptr<CommandStatusMonitoring> statusMonitor() override { return monitor_; }
  int checkpoints() const { return checkpoints_; }

 private:
  int cancelAt_;
  std::shared_ptr<CommandStatusMonitoring> monitor_;
  int checkpoints_ = 0;
  std::atomic<bool> canceled_{false};  // read from any thread
};

}  // namespace kavrell::testing
