/*
 * Builds a table of which packages of an archive refer to which others and saves it to a file.
 * Records are read in one fast pass, and one by one for what is left if that pass fails; each
 * record of a handled type adds its description and references to the table. Links from sessions
 * to their folders must wait until the reading is over, so two maps gather them on a serial queue
 * that is drained first. The first failure is held until the table is saved and then raised.
 */
#include "commands/CrossReferenceSubcommand.h"

#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/SessionPackage.h"
#include "commands/RepositoryXRef.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "repository/package/ListPackage.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/sets/BigPackageSet.h"

namespace kavrell {

namespace {

// One bit for each package class. Packages of these three classes are read and parsed; data
// packages are only described as a set.
constexpr uint32_t kRecordClassMask = (1u << kPackageClassOther) | (1u << kPackageClassFile) | (1u << kPackageClassDirectory);
constexpr uint32_t kDataClassMask = 1u << kPackageClassData;

std::string withoutExtension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot in a folder name, or one that starts the last name, is no extension: "/a.b/file" and
  // "/a/.file" come back whole. Without a slash, slash + 1 wraps from npos to 0, so ".file" is
  // caught as well.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) return path;
  return path.substr(0, dot);
}

}  // namespace

CrossReferenceSubcommand::CrossReferenceSubcommand(RepositoryPackage& package)
    : package_(package), table_(std::make_shared<RepositoryXRef>()), sessionsQueue_(DispatchQueue::serial("sessions")) {}

// An archive "/a/Photos.varnia" at 14:07 local time on 5 March gives "/a/Photos Mar-05 14.07" plus
// the table's extension, so the file lands beside the archive.
std::string CrossReferenceSubcommand::defaultPath(const std::string& archivePath, std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[64];
  const size_t length = std::strftime(stamp, sizeof stamp, " %b-%d %H.%M", &local);
  return withoutExtension(archivePath) + std::string(stamp, length) + "." + RepositoryXRef::kFileExtension;
}

std::string CrossReferenceSubcommand::run(const std::optional<std::string>& path) {
  readRecords();
  table_->setSimpleDescriptionOfPackages(*package_.packageIndex()->packageSetForClasses(kDataClassMask), "Data");
  // The queue is serial, so this empty block returns only after all blocks queued by handleRecord.
  // From here on the session maps are complete and can be read without the queue.
  sessionsQueue_.sync([] {});
  referSessionsToFolders();
  takeLayerReferences();
  const std::string file = path ? *path : defaultPath(package_.completePath(), std::time(nullptr));
  table_->saveToFile(file);
  // Raised only after the save: a damaged archive still leaves its table file, though the caller
  // gets the exception instead of the path.
  if (firstFailure_) std::rethrow_exception(*firstFailure_);
  return file;
}

void CrossReferenceSubcommand::readRecords() {
  auto records = package_.packageIndex()->packageSetForClasses(kRecordClassMask);
  auto source = package_.packageStore()->packageSource();
  auto handled = BigPackageSet::make();
  try {
    source->blastPackagesInSet(*records, 0, [&](const std::shared_ptr<ContentPackage>& record, const SourceEnvelopeRef&) {
      handleRecord(record);
      // Marked after the handling, so a record whose handling threw counts as left and is tried
      // again on its own.
      handled->addPackage(record->number());
    });
  } catch (const std::exception& failure) {
    // A damaged record ends the fast read: the ones left are read one by one, so that
    // everything that reads is in the table.
    firstFailure_ = std::current_exception();
    Logr::log(kLogWarning, failure);
    std::vector<uint32_t> left;
    records->enumeratePackagesUsingBlock([&](uint32_t number, bool&) {
      if (!handled->containsPackage(number)) left.push_back(number);
    });
    readRecordsOneByOne(left);
  }
}

void CrossReferenceSubcommand::readRecordsOneByOne(const std::vector<uint32_t>& numbers) {
  auto source = package_.packageStore()->packageSource();
  for (uint32_t number : numbers) {
    // The try is inside the loop so that an unreadable record costs only its own entry.
    try {
      handleRecord(source->package(number));
    } catch (const KLException& failure) {
      Logr::log(kLogMinutia, failure);  // the first failure is the one reported
    }
  }
}

// Describes one record by its type and lets it put the numbers it refers to into the table's
// sorter for that record. A record that is null, or whose class does not match its type, is passed
// over.
void CrossReferenceSubcommand::handleRecord(const std::shared_ptr<ContentPackage>& record) {
  if (!record) return;
  const uint32_t number = record->number();
  RepositoryXRef& table = *table_;
  switch (record->type()) {
    case kPackageTypeList:
      if (auto list = std::dynamic_pointer_cast<ListPackage>(record)) {
        table.setDescriptionOfPackage(number, RepositoryXRef::typeName(kPackageTypeList));
        list->addPackageReferencesToSorter(table.referenceSorterOfPackage(number));
      }
      break;
    case kPackageTypeFile:
      if (auto file = std::dynamic_pointer_cast<FilePackage>(record)) {
        table.setDescriptionOfPackage(number, kPackageTypeFile, "\"" + file->name() + "\"");
        file->addPackageReferencesToSorter(table.referenceSorterOfPackage(number));
      }
      break;
    case kPackageTypeDirectory:
      if (auto folder = std::dynamic_pointer_cast<DirectoryPackage>(record)) {
        // A folder record without a directory gets "/" as its description.
        const std::string path = folder->directory() ? folder->directory()->compositePath() : std::string();
        table.setDescriptionOfPackage(number, kPackageTypeDirectory, path + "/");
        folder->addPackageReferencesToSorter(table.referenceSorterOfPackage(number));
        // The folder knows its session, not the other way round, and the two records may come in
        // either order. The pair is therefore kept by session number until both are read.
        const uint32_t session = folder->sessionNumber();
        sessionsQueue_.async([this, session, number] { directoriesBySession_[session].push_back(number); });
      }
      break;
    case kPackageTypeSession:
      if (auto session = std::dynamic_pointer_cast<SessionPackage>(record)) {
        const SessionIdentifier& id = session->sessionID();
        // Session 12 of generation 3 reads "12(3)"; with generation 0 it is just "12".
        const std::string text = id.generation() != 0
                                     ? std::to_string(id.number()) + "(" + std::to_string(id.generation()) + ")"
                                     : std::to_string(id.number());
        table.setDescriptionOfPackage(number, kPackageTypeSession, text);
        session->addPackageReferencesToSorter(table.referenceSorterOfPackage(number));
        // The key leaves out the generation because folders give only a session number, and the
        // two maps are matched on it.
        const uint32_t sessionNumber = id.number();
        sessionsQueue_.async([this, sessionNumber, number] { sessionRecordBySession_[sessionNumber] = number; });
      }
      break;
    default:
      break;  // legacy folder records are read and left alone
  }
}

void CrossReferenceSubcommand::referSessionsToFolders() {
  for (const auto& [session, record] : sessionRecordBySession_) {
    // A session without folders gets no added references, and folders whose session record was not
    // read stay unlinked.
    auto folders = directoriesBySession_.find(session);
    if (folders != directoriesBySession_.end()) table_->packageRefersToIndexSet(record, folders->second);
  }
}

void CrossReferenceSubcommand::takeLayerReferences() {
  std::vector<std::shared_ptr<PackageNumberSet>> layerRefs;
  // Without a layer set the table is given an empty list.
  if (auto layers = package_.layerSet()) {
    for (const auto& layer : layers->layers()) {
      // One set per layer, empty for a layer whose references are missing or unreadable.
      std::shared_ptr<PackageNumberSet> references;
      try {
        references = layer->packageReferences();
      } catch (const KLException& failure) {
        // A failure from reading the records came first and is kept; a layer's failure is stored
        // only when there is none yet.
        if (!firstFailure_) firstFailure_ = std::current_exception();
        Logr::log(kLogWarning, failure);
      }
      layerRefs.push_back(references ? references : PackageNumberSet::make());
    }
  }
  table_->setLayerRefs(std::move(layerRefs));
}

}  // namespace kavrell
