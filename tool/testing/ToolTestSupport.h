// Helpers of the tool's in-process tests: argument vectors, standard input and error
// redirected to files, and a fixture whose death tests start a fresh process (the
// logger's queue thread does not survive a plain fork) and whose log is kept in memory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "foundation/testing/TestSupport.h"
#include "platform/testing/TestSupport.h"

namespace kavrell::testing {

// An argv as main() receives it; the strings live as long as the object.
class ToolArguments {
 public:
  ToolArguments(std::initializer_list<std::string> arguments) : storage_(arguments) { rebuild(); }
  void append(const std::vector<std::string>& more) {
    storage_.insert(storage_.end(), more.begin(), more.end());
    rebuild();
  }
  int count() const { return int(storage_.size()); }
  char** vector() { return pointers_.data(); }

 private:
  void rebuild() {
    pointers_.clear();
    for (auto& argument : storage_) pointers_.push_back(argument.data());
    pointers_.push_back(nullptr);
  }
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

// Points file descriptor fd at another file while it lives.
class RedirectedDescriptor {
 public:
  RedirectedDescriptor(int fd, const std::string& path, int flags) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = ::dup(fd);
    int opened = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    ::dup2(opened, fd);
    ::close(opened);
    if (fd == 0) std::clearerr(stdin);
  }
  ~RedirectedDescriptor() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    if (fd_ == 0) std::clearerr(stdin);
  }
  RedirectedDescriptor(const RedirectedDescriptor&) = delete;
  RedirectedDescriptor& operator=(const RedirectedDescriptor&) = delete;

 private:
  int fd_;
  int saved_;
};

class StandardInputFrom {
 public:
  explicit StandardInputFrom(const std::string& path) : redirect_(0, path, O_RDONLY) {}

 private:
  RedirectedDescriptor redirect_;
};

// What the process writes on standard error while the object lives.
class CapturedStandardError {
 public:
  CapturedStandardError() : redirect_(std::make_unique<RedirectedDescriptor>(2, folder_.at("err"), O_WRONLY | O_CREAT | O_TRUNC)) {}
  std::string text() {
    redirect_.reset();
    return readFile(folder_.at("err"));
  }

 private:
  TemporaryFolder folder_;
  std::unique_ptr<RedirectedDescriptor> redirect_;
};

// Death tests re-run the test in a new process; the log goes to memory.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  std::string logText() { return log_.logger()->text(); }
  static size_t count(const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
    return found;
  }

 private:
  SharedCaptureLogr log_;
};

}  // namespace kavrell::testing
