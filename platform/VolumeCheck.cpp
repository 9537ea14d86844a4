/*
 * Builds the command line that checks a mounted btrfs or xfs file system, runs it as a child
 * process and reports its output and exit through two handlers. The constructor starts the child
 * and then a reader thread, which polls both pipes and an eventfd. Both handlers run on that
 * thread, and the end handler comes after all output. Destruction signals the eventfd, which ends
 * the reader without a final report if it is still polling.
 */
#include "platform/VolumeCheck.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "platform/AdminAuthorization.h"

namespace kavrell {
namespace {

// Reads what is ready; false at end of file (or a read error).
bool readChunk(int fd, std::string& chunk) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    chunk.assign(buffer, size_t(got));
    return true;
  }
}

}  // namespace

VolumeCheckPrograms VolumeCheckPrograms::installed() {
  VolumeCheckPrograms programs;
  // An empty path stands for a program that was not found; invocationFor answers none when it
  // needs that program.
  programs.authorizer = AdminAuthorization::findAuthorizer().value_or(std::string());
  programs.btrfs = ChildProcess::findStandardProgram("btrfs").value_or("");
  programs.xfsScrub = ChildProcess::findStandardProgram("xfs_scrub").value_or("");
  return programs;
}

bool VolumeCheck::checksFileSystem(const std::string& fsType) { return fsType == "btrfs" || fsType == "xfs"; }

std::optional<VolumeCheck::Invocation> VolumeCheck::invocationFor(const std::string& fsType,
                                                                  const std::string& mountPoint, Mode mode,
                                                                  bool asRoot, const VolumeCheckPrograms& programs) {
  Invocation checker;
  if (fsType == "btrfs" && !programs.btrfs.empty()) {
    checker.program = programs.btrfs;
    // -B keeps the scrub in the foreground, so the child's exit marks the end of the check; -r
    // makes it read-only.
    checker.arguments = {"scrub", "start", "-B"};
    if (mode == Mode::Verify) checker.arguments.push_back("-r");
  } else if (fsType == "xfs" && !programs.xfsScrub.empty()) {
    checker.program = programs.xfsScrub;
    if (mode == Mode::Verify) checker.arguments.push_back("-n");
  } else {
    return std::nullopt;
  }
  // The mount point is one argument after the options, never read as an option itself.
  checker.arguments.push_back(mountPoint);
  if (asRoot) return checker;
  if (programs.authorizer.empty()) return std::nullopt;
  Invocation authorized;
  authorized.program = programs.authorizer;
  // The authorizer receives the checker's path as its first argument and the checker's own
  // arguments after it, for example: btrfs path, scrub, start, -B, -r, mount point.
  authorized.arguments.push_back(checker.program);
  authorized.arguments.insert(authorized.arguments.end(), checker.arguments.begin(), checker.arguments.end());
  return authorized;
}

VolumeCheck::VolumeCheck(const Invocation& invocation, OutputHandler output, EndHandler end)
    : output_(std::move(output)), end_(std::move(end)), stopSignal_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!stopSignal_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  ChildLaunch launch;
  launch.program = invocation.program;
  launch.arguments = invocation.arguments;
  // The checkers print in the C locale: the sheet shows their text as it comes.
  launch.environment = {{"PATH", ChildProcess::kStandardPath}, {"LC_ALL", "C"}};
  launch.standardOutput = ChildOutput::pipe();
  launch.standardError = ChildOutput::pipe();
  child_ = std::make_unique<ChildProcess>(launch);
  // Started last, because the thread uses child_ and stopSignal_ at once.
  reader_ = std::thread([this] { readUntilEnd(); });
}

VolumeCheck::~VolumeCheck() {
  if (child_) child_->kill();
  uint64_t one = 1;
  while (::write(stopSignal_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  // The thread uses this object's members, so it must end before they are destroyed. A handler
  // must not destroy the object: it runs on this very thread, which cannot join itself.
  if (reader_.joinable()) reader_.join();
}

void VolumeCheck::cancel() {
  // The reader is not stopped here: it goes on until both streams end and then reports the exit as
  // usual.
  if (child_) child_->terminateGroup();
}

void VolumeCheck::readUntilEnd() {
  pthread_setname_np(pthread_self(), "volume check");
  int out = child_->standardOutputDescriptor();
  int err = child_->standardErrorDescriptor();
  while (out >= 0 || err >= 0) {
    // poll skips negative descriptors and sets their revents to 0, so a finished stream can keep
    // its slot while the other is still read.
    pollfd fds[3] = {{stopSignal_.get(), POLLIN, 0}, {out, POLLIN, 0}, {err, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) return;  // the object goes: no more reports
    std::string chunk;
    for (int stream : {1, 2}) {
      int& fd = stream == 1 ? out : err;
      // Any event leads to a read, a bare hang-up too, so the end of a stream is noticed by
      // readChunk.
      if (fd < 0 || fds[stream].revents == 0) continue;
      if (readChunk(fd, chunk)) {
        // The chunk is read even without a handler, which keeps the child from blocking on a full
        // pipe.
        if (output_) output_(chunk, stream == 2);
      } else {
        fd = -1;
      }
    }
  }
  const ChildExit exit = child_->wait();
  if (end_) end_(exit);
}

}  // namespace kavrell
