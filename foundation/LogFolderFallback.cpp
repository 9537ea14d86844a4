#include "foundation/LogFolderFallback.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/KLPath.h"
#include "foundation/Logr.h"
#include "platform/UserFolders.h"

namespace kavrell {

namespace {

// Takes every record and keeps none, silently (the one line was already said).
class DiscardingLogr : public Logr {
 public:
  LogLine log(int, const LogLine& parent, const std::string&, bool) override { return parent ? parent->next() : nullptr; }
};

void writeErrorLine(const std::string& text) {
  const std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

}  // namespace

bool keepNoLogWithoutLogFolder() {
  KLSubPath logFolder("Kavrell", KLPath::userLogsPath());
  const std::string folder = logFolder.path();
  const bool existed = logFolder.exists();
  const int descriptor = folder.empty() ? -1 : openFolderMakingMissing(folder, 0777);
  if (descriptor >= 0) {
    ::close(descriptor);
    // The log tells when its own folder was made, as it does for every support folder.
    if (!existed) Logr::log(kLogMinutia, nullptr, "Created folder " + folder);
    return true;
  }
  const int err = folder.empty() ? ENOENT : errno;
  writeErrorLine("Cannot create support folder " + (folder.empty() ? std::string("for the log") : folder) + ": " +
                 std::strerror(err) + "; no log is kept");
  Logr::setSharedLogger(std::make_shared<DiscardingLogr>());
  return false;
}

}  // namespace kavrell
