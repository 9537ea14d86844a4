// Helpers of the fuzz targets (*Fuzz.cpp): a private scratch folder for the decoders
// that read files, made once per process and removed at exit.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kavrell::testing {

class FuzzScratchFolder {
 public:
  // The process's folder, under $TMPDIR (else /tmp).
  static const FuzzScratchFolder& shared() {
    static const FuzzScratchFolder folder;
    return folder;
  }
  const std::string& path() const { return path_; }
  std::string at(const std::string& name) const { return path_ + "/" + name; }

  // Replaces the file's content with the bytes (no sync: the file only has to be read back).
  static void writeFile(const std::string& path, const uint8_t* data, size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
    while (size > 0) {
      ssize_t written = ::write(fd, data, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "write " + path);
      }
      data += written;
      size -= size_t(written);
    }
    ::close(fd);
  }

 private:
  FuzzScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavrell-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
  }
  ~FuzzScratchFolder() {
    std::error_code ignored;  // a leftover folder under the temporary folder is harmless
    std::filesystem::remove_all(path_, ignored);
  }
  std::string path_;
};

}  // namespace kavrell::testing
