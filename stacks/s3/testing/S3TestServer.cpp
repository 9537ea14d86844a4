/*
 * Runs a node server as a child process for the lifetime of one object. The constructor makes a
 * temporary folder, forks, execs node with pipes on its standard input and output, and blocks
 * until a line naming the port arrives. The pid and the write end of the input pipe are kept
 * because stop(), shared by the destructor and the constructor's start-up checks, needs both to
 * end the child.
 */
#include "stacks/s3/testing/S3TestServer.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kavrell {

namespace {

const std::string kServerFolder = KAVRELL_S3RVER_DIR;
constexpr auto kStartTimeout = std::chrono::seconds(60);

// execv does not search PATH, so the lookup is done here. The first executable match wins; an
// empty result means there is none.
std::string nodeProgram() {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The <= lets an empty last entry count: for "/usr/bin:" the second start is 9, equal to the
  // size, and the empty folder gives "./node".
  while (start <= rest.size()) {
    const size_t end = rest.find(':', start);
    const std::string folder = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = (folder.empty() ? "." : folder) + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

// Reads one line from fd, waiting at most until deadline; empty on failure.
std::string readLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd entry{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the check of the time left ends the
    // loop.
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    const ssize_t got = ::read(fd, &c, 1);
    // End of file drops a partial line, so a child that exits early gives an empty result without
    // waiting for the deadline.
    if (got <= 0) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

std::string S3TestServer::unavailableReason() {
  if (nodeProgram().empty()) return "node is not installed: the S3 test server cannot run";
  if (!std::filesystem::exists(kServerFolder + "/node_modules/s3rver/package.json"))
    return "s3rver is not installed: run `npm ci` in " + kServerFolder;
  return {};
}

S3TestServer::S3TestServer() : S3TestServer(Options{}) {}

S3TestServer::S3TestServer(const Options& options) : options_(options) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavrell-s3rver.XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make the S3 test server's folder");
  folder_ = pattern;

  std::vector<std::string> arguments{nodeProgram(), "--openssl-legacy-provider", kServerFolder + "/launcher.js", "0",
                                     folder_, "--bucket", options_.bucket};
  if (!options_.certFile.empty()) {
    arguments.insert(arguments.end(), {"--cert", options_.certFile, "--key", options_.keyFile});
  }
  // Close-on-exec keeps the child from holding its own copy of the input pipe's write end, which
  // would hide the end of file when this process dies. The dup2 copies on 0 and 1 do not carry the
  // flag.
  int toChild[2], fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
    stop();
    throw std::runtime_error("cannot make pipes for the S3 test server");
  }
  // Built before the fork, so the child need not allocate memory. The pointers lead into
  // arguments, which must stay unchanged until then.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  stdinPipe_ = toChild[1];
  const std::string line = readLine(fromChild[0], std::chrono::steady_clock::now() + kStartTimeout);
  ::close(fromChild[0]);
  const std::string prefix = "LISTENING 127.0.0.1:";
  // A failed fork ends up here too, with pid_ at -1. The destructor does not run for a constructor
  // that throws, hence the explicit stop().
  if (pid_ < 0 || line.rfind(prefix, 0) != 0) {
    stop();
    throw std::runtime_error("the S3 test server did not start: '" + line + "'");
  }
  port_ = static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
}

S3TestServer::~S3TestServer() { stop(); }

void S3TestServer::stop() {
  if (stdinPipe_ >= 0) ::close(stdinPipe_);
  stdinPipe_ = -1;
  // The test also guards kill(): a pid of -1 would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Give it a minute to close; a loaded machine may be slow.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Cleared after reaping, so a second call cannot signal an unrelated process that was given
    // the same pid.
    pid_ = -1;
  }
  if (!folder_.empty()) {
    // Errors are collected instead of thrown, because the destructor runs this code.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
  }
}

std::string S3TestServer::endpoint() const {
  return std::string(options_.certFile.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

S3ClientConfig S3TestServer::clientConfig() const {
  S3ClientConfig config;
  config.keyIdentifier = kKeyIdentifier;
  config.secretKey = kSecretKey;
  config.bucket = options_.bucket;
  config.endpoint = endpoint();
  config.retryBaseDelay = std::chrono::milliseconds(1);
  return config;
}

}  // namespace kavrell
