// IndexCommandStatus: a status that counts archive records by package type and
// publishes the counts of data ("varnia"), file ("files"), folder ("folders") and
// session ("layers") records, each once it is non-zero. The counters of the other types
// are kept but not published.
//
// Threads: as CommandStatus; the counters sit under the status lock.
#pragma once

#include <array>

#include "status/CommandStatus.h"

namespace kavrell {

class IndexCommandStatus : public CommandStatus {
 public:
  static constexpr unsigned kPackageTypeCount = 7;

  IndexCommandStatus(ConstructionKey key, std::shared_ptr<CommandStatusMonitoring> monitor)
      : CommandStatus(key, std::move(monitor)) {}

  static std::shared_ptr<IndexCommandStatus> make(std::shared_ptr<CommandStatusMonitoring> monitor,
                                                  const std::string& description);

  // Types outside 0 to 6 are ignored.
  void setPackageCount(uint64_t count, unsigned type);
  // Adds to a counter; an amount of 0 does nothing.
  void advancePackageCount(uint64_t amount, unsigned type);
  uint64_t packageCount(unsigned type) const;

  void setVarnixCount(uint64_t count) { setPackageCount(count, 1); }
  void setFileCount(uint64_t count) { setPackageCount(count, 3); }
  void setFolderCount(uint64_t count) { setPackageCount(count, 4); }
  void setLayerCount(uint64_t count) { setPackageCount(count, 6); }

 protected:
  void willReportStatus(PlistDictionary& status) override;

 private:
  std::array<uint64_t, kPackageTypeCount> packageCounts_{};
};

}  // namespace kavrell
