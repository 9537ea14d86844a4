// Test support of the archive documents: a window controller that records what its
// document asked of it, a keychain kept in memory, the delayed main-queue requests held
// for the test to look at and run, archive folders copied for a test to change, and an
// archive held the way a capture holds it. Test support; one thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/model/RepositoryDocument.h"
#include "desktop/app/model/RepositoryDocumentWindow.h"
#include "platform/Dispatch.h"
#include "platform/Keychain.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell::testing {

class RecordingWindow : public RepositoryDocumentWindow {
 public:
  explicit RecordingWindow(std::shared_ptr<RepositoryDocument> document) : document_(document) {}

  std::shared_ptr<RepositoryDocument> document() const override { return document_.lock(); }
  void didOpenRepository(const std::shared_ptr<RepositoryPackage>&) override { calls.push_back("didOpenRepository"); }
  void willCloseRepository() override { calls.push_back("willCloseRepository"); }
  void waitForRepository() override { calls.push_back("waitForRepository"); }
  void waitForRepositoryOver() override {
    calls.push_back("waitForRepositoryOver");
    if (auto kept = document()) kept->prepareForBrowsing();
  }
  void reindexRepository() override { calls.push_back("reindexRepository"); }
  void repairRepository() override { calls.push_back("repairRepository"); }
  void recoverSlices() override { calls.push_back("recoverSlices"); }
  void initiateSearchForString(const std::string& text) override { calls.push_back("search " + text); }
  bool revealItems(const std::vector<std::string>& paths) override {
    std::string call = "reveal";
    for (const auto& path : paths) call += " " + path;
    calls.push_back(call);
    return true;
  }
  void presentError(const ErrorValue& error) override {
    calls.push_back("presentError");
    errors.push_back(error);
  }
  void showWindow() override { calls.push_back("showWindow"); }
  void closeWindow() override { calls.push_back("closeWindow"); }
  AlertWindow sheetWindow() const override { return this; }

  std::vector<std::string> calls;
  std::vector<ErrorValue> errors;

 private:
  std::weak_ptr<RepositoryDocument> document_;
};

// Generic passwords in memory; counts the stores.
class MemoryKeychain : public Keychain {
 public:
  KeychainLookup findGenericPassword(const std::string& service, const std::string& account) override {
    auto found = items.find(service + "/" + account);
    if (found == items.end()) return KeychainLookup(KeychainStatus::ItemNotFound, "item not found");
    return KeychainLookup::found(found->second);
  }
  KeychainResult addGenericPassword(const KeychainItemAttributes& attributes, const std::string& password) override {
    items[attributes.service + "/" + attributes.account] = password;
    ++stores;
    return {};
  }
  KeychainResult modifyGenericPassword(const std::string& service, const std::string& account,
                                       const std::string& password) override {
    auto found = items.find(service + "/" + account);
    if (found == items.end()) return {KeychainStatus::ItemNotFound, "item not found"};
    found->second = password;
    ++stores;
    return {};
  }
  // The one password held, or none.
  std::optional<std::string> only() const {
    if (items.size() != 1) return std::nullopt;
    return items.begin()->second;
  }

  std::map<std::string, std::string> items;
  int stores = 0;
};

// The delayed requests a document queued, in order, for the test to run.
struct DelayedRequests {
  struct Request {
    std::chrono::milliseconds delay;
    DispatchBlock block;
  };
  std::vector<Request> requests;

  std::function<void(std::chrono::milliseconds, DispatchBlock)> hook() {
    return [this](std::chrono::milliseconds delay, DispatchBlock block) {
      requests.push_back({delay, std::move(block)});
    };
  }
  std::vector<long> delays() const {
    std::vector<long> result;
    for (const auto& request : requests) result.push_back(long(request.delay.count()));
    return result;
  }
  void runAll() {
    auto taken = std::move(requests);
    requests.clear();
    for (auto& request : taken) request.block();
  }
};

// Copies an archive folder (the copy must not exist).
inline void copyArchive(const std::string& from, const std::string& to) {
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
  // A copy carries no lock of the original's holders.
  for (const char* name : {".share", ".lock", ".semaphore"}) std::filesystem::remove(to + "/" + name);
}

// Holds the archive as a capture does (ownership lock and the capture-writer mode) until
// it goes; nothing is written.
class HeldArchive {
 public:
  explicit HeldArchive(const std::string& path) : package_(RepositoryPackage::makeWithRepositoryPath(path)) {
    package_->prepareWithMode(PreparationMode::captureWithDataHash());
  }
  ~HeldArchive() { release(); }
  void release() {
    if (!package_) return;
    package_->setAbandon(true);
    package_->close();
    package_.reset();
  }

 private:
  RepositoryPackage::Ref package_;
};

}  // namespace kavrell::testing
