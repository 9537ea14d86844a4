// SourcePackageJob: carries one envelope of the data file from the reading thread to a
// worker that decodes it. The envelope is read when the job is made (on the thread
// that owns the file, in file order); perform() decodes the record on a worker and, for
// a data record, computes its checksum there too. No failure escapes: reading and
// decoding failures are kept in exception(), a named one with the file and position.
//
// Ownership and threads: held by shared_ptr. Made on the reading thread, performed once
// on a worker; its results are read after it has completed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "foundation/KLException.h"
#include "foundation/WBSequentialJob.h"
#include "repository/io/Envelope.h"
#include "repository/io/EnvelopeSource.h"

namespace kavrell {

class ContentPackage;
class PackageSource;

class SourcePackageJob : public WBSequentialJob {
 public:
  // initWithEnvelopeAt:from:packageSource:
  SourcePackageJob(uint64_t position, const EnvelopeSourceRef& source, std::shared_ptr<PackageSource> packageSource);

  void perform() override;

  uint64_t filePosition() const { return filePosition_; }
  const std::shared_ptr<PackageSource>& packageSource() const { return packageSource_; }
  // The envelope read at the position (data or fill); null when reading failed.
  const EnvelopeRef& envelope() const { return envelope_; }
  // The decoded record, after perform(); null for a fill or a failure.
  const std::shared_ptr<ContentPackage>& package() const { return package_; }
  const std::optional<KLException>& exception() const { return exception_; }

 private:
  void keepFailure(const std::string& file);

  uint64_t filePosition_;
  std::shared_ptr<PackageSource> packageSource_;
  EnvelopeRef envelope_;
  std::shared_ptr<ContentPackage> package_;
  std::optional<KLException> exception_;
};
using SourcePackageJobRef = std::shared_ptr<SourcePackageJob>;

}  // namespace kavrell
