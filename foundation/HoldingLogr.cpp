#include "foundation/HoldingLogr.h"

#include <utility>

namespace kavrell {

LogLine HoldingLogr::log(int classification, const LogLine& parent, const std::string& message, bool) {
  // The line is made as the file writer makes it, so that nested records find their
  // parents when they are written later.
  LogLine inLine = parent ? parent : rootLogLine();
  if (classification >= 0) inLine->addClassification(classification);
  LogLine line = inLine->next();
  std::lock_guard<std::mutex> guard(mutex_);
  if (!handedOver_) records_.push_back({classification, parent, line, now(), message});
  return line;
}

void HoldingLogr::handOver(Logr& logger, bool asWritten) {
  std::vector<Record> records;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    records.swap(records_);
    handedOver_ = true;
  }
  for (const Record& record : records) {
    if (asWritten) {
      logger.logRecordMadeEarlier(record.classification, record.line, record.date, record.message);
    } else {
      logger.log(record.classification, record.parent, record.message, true);
    }
  }
}

size_t HoldingLogr::heldCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return records_.size();
}

}  // namespace kavrell
