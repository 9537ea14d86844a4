// HoldingLogr: the stand-in that serves the records made while the shared logger is
// being made (on the thread making it: the log folder's creation logs, say). It keeps
// them, with their line identifiers and dates, and hands them over to whichever logger
// is installed in the end: the file writer writes them as if they had come to it, so
// the log file has everything from the first line on and nothing reaches the console;
// a stand-in for a failed file writer (the system log, or nothing) gets them as records.
//
// Any thread may call it; handOver is called once, after which it keeps nothing more.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/Logr.h"

namespace kavrell {

class HoldingLogr : public Logr {
 public:
  HoldingLogr() = default;
  LogLine log(int classification, const LogLine& parent, const std::string& message, bool instance) override;
  // Gives the records to the logger that replaces this one. asWritten: the logger
  // formats and writes records itself (a file writer), so they keep their identifiers
  // and dates; otherwise each is logged anew under its parent.
  void handOver(Logr& logger, bool asWritten);
  size_t heldCount() const;

 private:
  struct Record {
    int classification;
    LogLine parent;
    LogLine line;
    PlistDate date;
    std::string message;
  };
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  bool handedOver_ = false;
};

}  // namespace kavrell
