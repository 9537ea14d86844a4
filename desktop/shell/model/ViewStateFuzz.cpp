// Fuzz target: a window's stored view state. Any input must be either refused (an
// exception, which the window logs) or give records that archive again to the same
// records and restore into a window of stand-in views without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "desktop/shell/model/WBPersistentViewWindow.h"
#include "desktop/shell/model/testing/ViewStateFixtures.h"
#include "platform/SystemLog.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  static const bool quiet = [] {
    SystemLog::setSink([](SystemLog::Type, const std::string&) {});
    return true;
  }();
  (void)quiet;
  PlistData bytes(data, data + size);
  std::vector<WBRestorableViewDataRef> records;
  try {
    records = WBPersistentViewWindow::decodeViewState(bytes);
  } catch (const std::exception&) {
    return 0;
  }
  // Compared as archives: a stored NaN is never equal to itself, its archive is.
  PlistData archived = WBPersistentViewWindow::encodeViewState(records);
  auto again = WBPersistentViewWindow::decodeViewState(archived);
  if (again.size() != records.size()) fail("a different number of records after archiving again");
  if (WBPersistentViewWindow::encodeViewState(again) != archived) fail("records changed by archiving again");
  testing::StandInWindow window(nullptr, "");
  window.setCurrentViewState(bytes);
  return 0;
}
