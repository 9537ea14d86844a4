// DumpCommand: the stack section: the chosen stack's configuration and the stack state
// the archive keeps for it (its slices, their parts and, with "pkgs", the parts' package
// sets). The slice groups and the state read from the container need the slicer and a
// container session, which this section does not open; those flags print nothing.
#include <cinttypes>

#include "commands/DumpCommand.h"
#include "commands/Dumper.h"
#include "foundation/HumanReadableString.h"
#include "foundation/KLException.h"
#include "platform/Dispatch.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RepositoryReference.h"
#include "repository/sets/BigPackageSet.h"
#include "stacks/Slice.h"
#include "stacks/SlicePart.h"
#include "stacks/StackConfiguration.h"
#include "stacks/StackState.h"
#include "status/CommandStatus.h"

namespace kavrell {

namespace {

std::string referencePath(const PlistObjectRef& reference) {
  auto archive = std::dynamic_pointer_cast<const RepositoryReference>(reference);
  auto path = archive ? archive->path() : std::nullopt;
  return path.value_or("(null)");
}

std::string partKind(const SlicePart& part) { return part.shared() ? "shared" : (part.meta() ? "meta" : "data"); }

}  // namespace

void DumpCommand::dumpTheSlices(uint16_t flags) {
  newDumpStatus("Dumping stack");
  const auto configuration = this->configuration();
  if (!configuration) return;
  Dumper& out = *rootDumper_;
  out.blankLine();
  out.blankLine();
  out.formattedLine("stack: type=%d(%s), name=%s, container=%s, uuid=%s", configuration->type(),
                    configuration->humanReadableType().c_str(), configuration->displayName().c_str(),
                    configuration->technicalDescription().c_str(), configuration->UUID().c_str());
  if (flags & 0x0001) {
    auto config = rootDumper_->nextDumper();
    config->setIndent(4);
    config->formattedLine("rep: %s", referencePath(configuration->repositoryReference()).c_str());
    config->formattedLine("container: %s (%s)", configuration->containerName().c_str(),
                          configuration->technicalDescription().c_str());
    if (const auto& upstream = configuration->upstreamStackID()) config->formattedLine("up: uuid=%s", upstream->c_str());
    if (configuration->waitCount() != 0) {
      config->formattedLine("wait: %s", stringWithReadableDuration((long long)configuration->waitCount(),
                                                                   configuration->waitDuration()).c_str());
    }
    if (configuration->keepCount() != 0) {
      config->formattedLine("keep: %s", stringWithReadableDuration((long long)configuration->keepCount(),
                                                                   configuration->keepDuration()).c_str());
    }
    config->commit();
  }
  cancelOrPauseCheckpoint();
  if (flags & 0x0004) {
    auto cached = rootDumper_->nextDumper();
    cached->newLine();
    cached->line("cached state:");
    cached->setIndent(4);
    if (auto state = repository()->readStackStateForIdentifier(configuration->UUID())) dumpStackState(*state, flags, *cached);
    cached->commit();
    cancelOrPauseCheckpoint();
  }
}

void DumpCommand::dumpStackState(const StackState& state, uint16_t flags, Dumper& dumper) {
  const auto complete = state.slices();
  const auto incomplete = state.incompleteSlices();
  dumper.tackFormatted("slices: %zu", complete.size());
  if (!incomplete.empty()) dumper.tackFormatted(", incomplete: %zu", incomplete.size());
  dumper.newLine();
  std::vector<Slice::Ref> slices = complete;
  slices.insert(slices.end(), incomplete.begin(), incomplete.end());
  const int64_t base = dumper.indent();
  // One slice at a time, each into a dumper of its own taken in order.
  const DispatchQueue queue = DispatchQueue::serial("dump.state.groups");
  for (size_t i = 0; i < slices.size(); ++i) {
    auto sliceDumper = dumper.nextDumper();
    sliceDumper->setIndent(base);
    const Slice& slice = *slices[i];
    const bool isComplete = i < complete.size();
    queue.sync([&] {
      const std::string problem = slice.sliceBroken() ? slice.readableSliceProblem().value_or("") : "";
      sliceDumper->formattedLine(
          "%zu: %s=%u, gen=%u, date=%s, antecedent=%s, size=%s%s%s, written=%s, requires=%s", i + 1,
          isComplete ? "session" : "incomplete", slice.sessionNumber(), slice.sliceGeneration(),
          slice.sessionDate() ? PlistValue(*slice.sessionDate()).description().c_str() : "(null)",
          slice.antecedentDate() ? PlistValue(*slice.antecedentDate()).description().c_str() : "(null)",
          stringWithReadableSizeDetail(uint64_t(std::max<int64_t>(0, slice.physicalSize()))).c_str(),
          slice.sliceBroken() ? ", BROKEN: " : "", problem.c_str(),
          stringWithReadableBuildVersion(slice.wroteClientVersion()).c_str(),
          stringWithReadableBuildVersion(slice.compatibleReadVersion()).c_str());
      sliceDumper->setIndent(base + 4);
      dumpSpecialDates(slice.specialDates(), *sliceDumper);
      for (size_t p = 0; p < slice.parts().size(); ++p) {
        const SlicePart& part = *slice.parts()[p];
        sliceDumper->tackFormatted("%s%s part %03zu", slice.damagedParts().count(uint32_t(p)) ? "*" : "",
                                   partKind(part).c_str(), p);
        sliceDumper->tackFormatted(": %s (%" PRIu64 ")",
                                   stringWithReadableSize(uint64_t(std::max<int64_t>(0, part.totalSize()))).c_str(),
                                   uint64_t(std::max<int64_t>(0, part.totalSize())));
        for (int type = 1; type <= 6; ++type) {
          if (auto set = part.packageSetForType(type)) {
            sliceDumper->tackFormatted(", %" PRIu64 " %s pkgs", set->packageCount(),
                                       KLException::getNameForPackageType(type).c_str());
          }
        }
        sliceDumper->newLine();
        if (flags & 0x0010) {
          sliceDumper->setIndent(base + 18);
          part.enumeratePackageSets([&](int type, const std::shared_ptr<BigPackageSet>& set) {
            if (!set) return;
            sliceDumper->tackMessage(KLException::getNameForPackageType(type) + ":");
            dumpPackageNumberSet(*set, *sliceDumper);
            cancelOrPauseCheckpoint();
          });
          sliceDumper->setIndent(base + 4);
        }
        cancelOrPauseCheckpoint();
      }
      if (auto shared = const_cast<Slice&>(slice).sharedPackageSet(); shared && shared->hasPackages()) {
        sliceDumper->tackMessage("shared references: ");
        if (flags & 0x0010) {
          dumpPackageNumberSet(*shared, *sliceDumper);
        } else {
          sliceDumper->tackMessage(shared->diagnosticSummary());
          sliceDumper->newLine();
        }
      }
      sliceDumper->commit();
    });
    cancelOrPauseCheckpoint();
  }
}

}  // namespace kavrell
