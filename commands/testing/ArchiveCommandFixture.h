// Helpers for the tests of the archive commands: a temporary folder with the layer
// catalog registered and the log captured, a way to create an archive through the
// create command's routine, an archive command whose work a test chooses, and running
// a command to its end.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/CreateRepositoryCommand.h"
#include "commands/RepositoryCommand.h"
#include "status/CommandStatus.h"
#include "commands/testing/StartWithReply.h"
#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "platform/Dispatch.h"
#include "platform/testing/TestSupport.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "repository/package/DataPackage.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPathReference.h"

namespace kavrell::testing {

// An archive command whose preparation word and work the test sets. Its run is the one
// every archive command has: prepare, work, finish and close; on an exception the
// failure end, the failure record, and the exception raised again.
class ProbeCommand : public RepositoryCommand {
 public:
  struct Private {};
  explicit ProbeCommand(Private) {}
  static std::shared_ptr<ProbeCommand> make() { return std::make_shared<ProbeCommand>(Private{}); }

  uint64_t mode = PreparationMode::captureWithDataHash();
  // Called with the open archive; may raise.
  std::function<void(ProbeCommand&)> work;
  // Leaves the archive open after the work (a subclass that forgot to close it).
  bool leaveOpen = false;

  uint64_t preparationMode() const override { return mode; }
  std::optional<std::string> commandName() const override { return std::string("probe"); }
  std::string functionalDescriptionBrief(bool) const override { return "Probe " + repositoryDisplayName(); }
  void execute() override {
    try {
      prepareRepository();
      if (work) work(*this);
      if (leaveOpen) return;
      repository()->finish();
      repository()->close();
    } catch (const std::exception& e) {
      stopWithException(e);
      updateRepositoryStatus(nullptr, std::nullopt, e);
      throw;
    }
  }
  // The protected wake-up, for tests that drive it by hand.
  using RepositoryCommand::repositoryAccessChangedNotification;
};

class ArchiveCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerLayerCatalog(); }

  // Creates an empty archive at folder_/name and answers its path.
  std::string createArchive(const std::string& name = "archive.varnia") {
    auto package = CreateRepositoryCommand::createPackageAtPath(folder_.at(name), std::nullopt);
    package->finish();
    package->close();
    return folder_.at(name);
  }

  // Runs the command on its own thread and waits for its reply, serving the main queue
  // in the meantime as a program's main thread does (stored layers load their record
  // sets there): none for success, else the exception it ended with.
  static std::optional<KLException> runToEnd(const std::shared_ptr<Command>& command,
                                             std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::future<Command::ExceptionData> answered = startWithReply(command);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (answered.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      drainMainQueue();
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "the command did not end in time";
        return KLException("Test", "no reply");
      }
    }
    auto data = answered.get();
    // The run thread logs its last lines after the reply; they belong to this test.
    EXPECT_TRUE(waitUntil(
        [&] {
          drainMainQueue();
          return command->finished();
        },
        std::chrono::milliseconds(10000)));
    if (!data) return std::nullopt;
    return exceptionFromData(*data);
  }

  // The task description of the command's current status ("" when none).
  static std::string currentTask(Command& command) {
    auto monitor = command.statusMonitor();
    auto status = monitor ? monitor->currentStatus() : nullptr;
    return status ? status->taskDescription() : std::string();
  }

  // A new data record holding bytes, written through the open archive; its number.
  static uint32_t writeBlock(RepositoryPackage& package, const std::vector<uint8_t>& bytes) {
    return package.writeData(bytes.data(), bytes.size());
  }
  // The bytes of a data record of the archive at path (empty when it cannot be read).
  static std::vector<uint8_t> readBlock(const std::string& path, uint32_t number) {
    auto package = RepositoryPackage::makeWithRepositoryPath(path);
    package->prepareWithMode(PreparationMode::kRestore);
    std::vector<uint8_t> bytes;
    try {
      auto record = std::dynamic_pointer_cast<DataPackage>(
          package->packageStore()->packageSource()->package(number, kPackageTypeData));
      if (record) bytes.assign(record->data(), record->data() + record->length());
    } catch (const KLException&) {
      bytes.clear();  // no such record
    }
    package->close();
    return bytes;
  }
  static std::vector<uint8_t> block(uint8_t seed, size_t size = 40000) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed * 31 + i * 7 + (i >> 8));
    return bytes;
  }

  // Whether another opening for writing gets the archive at once.
  static bool openableForWriting(const std::string& path) {
    try {
      auto package = RepositoryPackage::makeWithRepositoryPath(path);
      package->prepareWithMode(PreparationMode::captureWithDataHash());
      package->close();
      return true;
    } catch (const KLException& e) {
      ADD_FAILURE() << e.what();
      return false;
    }
  }

  TemporaryFolder folder_{"kavrell-commands"};
  SharedCaptureLogr log_;
};

// One byte at a time between two processes.
class SignalPipe {
 public:
  SignalPipe() {
    if (::pipe(fds_) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  }
  ~SignalPipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void send(char byte) const { (void)!::write(fds_[1], &byte, 1); }
  void sendNumber(uint32_t number) const { (void)!::write(fds_[1], &number, sizeof number); }
  // The next byte; 0 when none came within the limit.
  char receive(std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) const {
    char byte = 0;
    return readFully(&byte, 1, limit) ? byte : 0;
  }
  uint32_t receiveNumber(std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) const {
    uint32_t number = 0;
    return readFully(&number, sizeof number, limit) ? number : 0;
  }

 private:
  bool readFully(void* buffer, size_t length, std::chrono::milliseconds limit) const {
    auto* bytes = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < length) {
      struct pollfd poller {fds_[0], POLLIN, 0};
      int ready = ::poll(&poller, 1, int(limit.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      ssize_t got = ::read(fds_[0], bytes + done, length - done);
      if (got <= 0) return false;
      done += size_t(got);
    }
    return true;
  }
  int fds_[2] = {-1, -1};
};

}  // namespace kavrell::testing
