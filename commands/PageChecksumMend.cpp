// PageChecksumMend: pages kept despite their checksum are written back as they read.
#include "commands/PageChecksumMend.h"

#include <algorithm>
#include <map>
#include <vector>

#include "foundation/Logr.h"
#include "repository/io/ChecksumedFileContent.h"
#include "repository/io/CorrectedFileContent.h"
#include "repository/io/CorrectionTally.h"
#include "repository/io/FileSource.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

namespace {

// Reads each page as the content gives it and writes it back, which seals it with fresh
// checksums (and codes); answers how many were written.
size_t writePagesBack(WBFileContent& content, const std::map<uint64_t, uint64_t>& pages) {
  size_t written = 0;
  for (const auto& [position, length] : pages) {
    const uint64_t end = std::min(position + length, content.eof());
    if (end <= position) continue;
    std::vector<uint8_t> bytes(size_t(end - position));
    content.readAtPosition(position, bytes.data(), bytes.size(), "cannot read page");
    content.writeAtPosition(position, bytes.data(), bytes.size(), "cannot write page");
    ++written;
  }
  content.flush();
  return written;
}

}  // namespace

size_t PageChecksumMend::rewriteKeptPages(RepositoryPackage& archive) {
  auto content = checksummedContent(archive.packageStore()->content());
  if (!content) return 0;
  size_t written = 0;
  if (auto corrected = correctableContent(content)) {
    // Pages the codes rebuilt, or found whole under a wrong checksum: read through the
    // codes, they come back mended.
    std::map<uint64_t, uint64_t> pages;
    for (uint64_t position : corrected->correctionTally()->rebuiltPages()) pages[position] = corrected->pageSize();
    written += writePagesBack(*corrected, pages);
  }
  auto source = std::dynamic_pointer_cast<FileSource>(archive.packageStore()->packageSource()->envelopeSource());
  if (source && !source->pagesFailingChecksum()->empty()) {
    // These fail their checksums by definition: they are read unchecked (their records
    // passed their own checks) and the write seals them with fresh ones.
    const bool validating = content->validateChecksums();
    content->setValidateChecksums(false);
    try {
      written += writePagesBack(*content, source->pagesFailingChecksum()->pages());
    } catch (...) {
      content->setValidateChecksums(validating);
      throw;
    }
    content->setValidateChecksums(validating);
  }
  if (written > 0) {
    Logr::logFormat(kLogCaution, nullptr, "Page checksums written again for %llu pages whose data was whole or mended",
                    (unsigned long long)written);
  }
  return written;
}

}  // namespace kavrell
