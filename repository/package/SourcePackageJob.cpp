/*
 * Reads one envelope in the constructor and decodes it in perform(). Both catch blocks hand the
 * exception in flight to keepFailure, which stores it in exception_, and perform() returns at once
 * when the read has failed.
 */
#include "repository/package/SourcePackageJob.h"

#include <exception>

#include "repository/package/ContentPackage.h"
#include "repository/package/DataPackage.h"
#include "repository/package/PackageSource.h"

namespace kavrell {

SourcePackageJob::SourcePackageJob(uint64_t position, const EnvelopeSourceRef& source,
                                   std::shared_ptr<PackageSource> packageSource)
    : filePosition_(position), packageSource_(std::move(packageSource)) {
  try {
    envelope_ = source->envelopeAt(position);
  } catch (...) {
    keepFailure(source->name());
  }
}

// Call only from inside a catch block: the bare throw raises the current exception again to sort
// it by type, and with none in flight it would end the program.
void SourcePackageJob::keepFailure(const std::string& file) {
  try {
    throw;
  } catch (KLException& e) {
    if (!file.empty()) e.setFile(file);
    e.setFilePosition(filePosition_);
    exception_ = e;
  } catch (const std::exception& e) {
    exception_ = KLException(KLException::Bug, e.what()).setFilePosition(filePosition_);
  }
}

void SourcePackageJob::perform() {
  auto sourceEnvelope = std::dynamic_pointer_cast<SourceEnvelope>(envelope_);
  if (!sourceEnvelope || exception_) return;
  try {
    package_ = ContentPackage::decodePackageFromEnvelope(*sourceEnvelope, packageSource_);
    // The checksum is computed here, on the worker, rather than by whoever reads the job.
    if (auto data = std::dynamic_pointer_cast<DataPackage>(package_)) (void)data->checksum();
  } catch (...) {
    // A checksum failure comes after package_ is set, so the record is dropped here.
    package_.reset();
    keepFailure(std::string());
  }
}

}  // namespace kavrell
