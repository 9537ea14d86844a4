// Helpers shared by the foundation tests that need foundation classes; the ones that need
// only the standard library and POSIX are in platform/testing/TestSupport.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "platform/testing/TestSupport.h"

namespace kavrell::testing {

// Runs a call that must raise; answers the named exception (a test failure, and a
// placeholder, when it raises none).
template <typename Call>
KLException raised(Call call) {
  try {
    call();
  } catch (const KLException& e) {
    return e;
  }
  ADD_FAILURE() << "no exception raised";
  return KLException("none", "none");
}

// A logger that keeps every line it is handed, for the test to read back.
class CaptureLogr : public Logr {
 public:
  ~CaptureLogr() override { stopQueue(); }
  void logCString(const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(text);
  }
  // Waits for the queued writes without releasing held lines.
  std::vector<std::string> written() {
    syncOnLoggerQueue([] {});
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Releases the held lines first.
  std::vector<std::string> flushed() {
    flush();
    return written();
  }
  // Everything written so far, run together.
  std::string text() {
    std::string all;
    for (const auto& line : written()) all += line;
    return all;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Makes a new CaptureLogr the shared logger while it lives; closes the shared logger when it goes.
class SharedCaptureLogr {
 public:
  SharedCaptureLogr() { Logr::setSharedLogger(logger_); }
  ~SharedCaptureLogr() { Logr::closeSharedLogger(); }
  SharedCaptureLogr(const SharedCaptureLogr&) = delete;
  SharedCaptureLogr& operator=(const SharedCaptureLogr&) = delete;
  const std::shared_ptr<CaptureLogr>& logger() const { return logger_; }

 private:
  std::shared_ptr<CaptureLogr> logger_ = std::make_shared<CaptureLogr>();
};

// Whether text starts with a log date "yyyy-MM-dd HH:mm:ss.SSS +hhmm" (29 characters).
inline bool startsWithLogDate(const std::string& text) {
  static const std::string shape = "dddd-dd-dd dd:dd:dd.ddd sdddd";
  if (text.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    char c = text[i];
    bool ok = shape[i] == 'd' ? (c >= '0' && c <= '9') : shape[i] == 's' ? (c == '+' || c == '-') : c == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Whether text is a log line identifier: digits and dots.
inline bool isIdentifier(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
}

// The errno an exception carries in its details; 0 when it carries none.
inline int64_t posixErr(const KLException& e) {
  auto found = e.details().find("POSIXErr");
  return found == e.details().end() ? 0 : found->second.intValue();
}

}  // namespace kavrell::testing
