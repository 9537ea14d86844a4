// DumpCommand: the stack section: the chosen stack's configuration, the slice groups the
// slicer forms between the archive's layers and the stack's slices, and the stack state
// (its slices, their parts, the parts' package sets and records), either as the archive
// keeps it or as the stack's container holds it.
#include <cinttypes>
#include <exception>
#include <mutex>

#include "commands/DumpCommand.h"
#include "commands/DumpSliceGroups.h"
#include "commands/Dumper.h"
#include "foundation/HumanReadableString.h"
#include "foundation/KLException.h"
#include "platform/Dispatch.h"
#include "repository/io/Envelope.h"
#include "repository/package/ContentPackage.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RepositoryReference.h"
#include "repository/sets/BigPackageSet.h"
#include "stacks/Slice.h"
#include "stacks/SlicePart.h"
#include "stacks/StackContainer.h"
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

std::string dateText(const std::optional<PlistDate>& date) {
  return date ? PlistValue(*date).description() : "(null)";
}

// The record types with every detail, no fill envelopes and no positions: what a part's
// records are printed with.
constexpr uint16_t kPartRecordFlags = 0x0EF0;

// "<", "=" or ">" for an ascending, same or descending order; any other value is shown
// as its number.
std::string orderWord(int order) {
  switch (order) {
    case -1:
      return "<";
    case 0:
      return "=";
    case 1:
      return ">";
    default:
      return "order(" + std::to_string(order) + ")";
  }
}

// Ends the container's session however the section ends: end() when the work is done,
// the destructor when a failure unwinds it (that failure is the one reported).
class ContainerSession {
 public:
  explicit ContainerSession(StackContainer& container) : container_(container) { container_.beginSession(); }
  ContainerSession(const ContainerSession&) = delete;
  ContainerSession& operator=(const ContainerSession&) = delete;
  ~ContainerSession() {
    if (ended_) return;
    try {
      container_.endSession();
    } catch (...) {
    }
  }
  void end() {
    ended_ = true;
    container_.endSession();
  }

 private:
  StackContainer& container_;
  bool ended_ = false;
};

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
  StackContainer::Ref stack;
  std::optional<ContainerSession> session;
  std::shared_ptr<StackState> containerState;
  if (flags & 0x000A) {
    stack = container();
    if (!stack) throw KLException(KLException::Process, "stack container undefined");
    session.emplace(*stack);
    stack->validateInfo(stack->readInfo());
    containerState = stack->readStackState();
    if (!containerState) throw KLException(KLException::Data, "stack state unreadable");
  }
  if (flags & 0x0002) dumpSliceGroups(*containerState, flags);
  if (flags & 0x0004) {
    auto cached = rootDumper_->nextDumper();
    cached->newLine();
    cached->line("cached state:");
    cached->setIndent(4);
    if (auto state = repository()->readStackStateForIdentifier(configuration->UUID())) {
      dumpStackState(*state, nullptr, flags, *cached);
    }
    cached->commit();
    cancelOrPauseCheckpoint();
  }
  if (flags & 0x0008) {
    auto held = rootDumper_->nextDumper();
    held->newLine();
    held->line("container state:");
    held->setIndent(4);
    dumpStackState(*containerState, stack.get(), flags, *held);
    held->commit();
    cancelOrPauseCheckpoint();
  }
  if (session) session->end();
}

void DumpCommand::dumpSliceGroups(const StackState& containerState, uint16_t flags) {
  const DumpSliceGroupsMaker maker = dumpSliceGroupsMaker();
  if (!maker) throw KLException(KLException::Bug, "slice groups unavailable");
  const std::unique_ptr<DumpSliceGroups> groups = maker(repository(), containerState);
  auto heading = rootDumper_->nextDumper();
  heading->formattedLine("groups: %zu", groups->count());
  const bool withReferences = (flags & 0x0010) != 0;
  // Each group into a dumper of its own taken in the slicer's order; the groups are
  // asked one at a time (they are not made for concurrent use), the printing is not.
  // A group that fails prints nothing (whole lines only); the others are printed, and
  // the first failure ends the section once every job has ended.
  std::mutex factsLock;
  std::mutex failureLock;
  std::exception_ptr failure;
  const DispatchQueue queue = DispatchQueue::concurrent("dump.groups");
  const DispatchGroup jobs;
  for (size_t i = 0; i < groups->count(); ++i) {
    jobs.async(queue, [&, i, dumper = heading->nextDumper()] {
      try {
        DumpedSliceGroup group;
        {
          std::lock_guard<std::mutex> guard(factsLock);
          group = groups->facts(i, withReferences);
        }
        dumpSliceGroup(group, withReferences, *dumper);
      } catch (...) {
        std::lock_guard<std::mutex> guard(failureLock);
        if (!failure) failure = std::current_exception();
      }
      dumper->commit();
    });
  }
  jobs.wait();
  heading->commit();
  if (failure) std::rethrow_exception(failure);
  cancelOrPauseCheckpoint();
}

void DumpCommand::dumpSliceGroup(const DumpedSliceGroup& group, bool withReferences, Dumper& dumper) {
  dumper.setIndent(4);
  std::string upstream = group.upstreamSlices;
  if (group.upstreamGeneration != 0) upstream += "(" + std::to_string(group.upstreamGeneration) + ")";
  std::string downstream = group.downstreamSlices;
  if (group.downstreamGeneration != 0) downstream = "(" + std::to_string(group.downstreamGeneration) + ")" + downstream;
  dumper.formattedLine("%-17s  %s  %17s", upstream.c_str(), dateText(group.date).c_str(), downstream.c_str());
  std::vector<std::string> words{orderWord(group.order)};
  words.push_back(group.disagreement ? "disagree(" + *group.disagreement + ")" : "agree");
  if (group.upstreamProblem) words.push_back("upstreamBroken(" + *group.upstreamProblem + ")");
  if (group.downstreamProblem) words.push_back("downstreamBroken(" + *group.downstreamProblem + ")");
  words.insert(words.end(), group.properties.begin(), group.properties.end());
  dumper.setIndent(8);
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : ",") + word;
  dumper.line(joined);
  static constexpr const char* kVerdictNames[] = {"viable", "allow", "recommend"};
  for (size_t verdict = 0; verdict < group.verdicts.size(); ++verdict) {
    const auto& [down, up] = group.verdicts[verdict];
    dumper.tackFormatted("%11s: ", kVerdictNames[verdict]);
    if (down.valid) {
      dumper.tackMessage("Down, ");
    } else {
      dumper.tackFormatted("!down(\"%s\"), ", down.reason.c_str());
    }
    if (up.valid) {
      dumper.tackMessage("Up");
    } else {
      dumper.tackFormatted("!up(\"%s\"), ", up.reason.c_str());
    }
    dumper.newLine();
  }
  dumpSpecialDates(group.upstreamSpecialDates, dumper);
  if (withReferences) {
    const auto& up = group.upstreamReferences;
    const auto& down = group.downstreamReferences;
    if (up && up->hasPackages()) {
      dumper.tackMessage("upRefs:");
      if (down && up->isEqual(*down)) {
        dumper.line(" identical to downRefs");
      } else {
        dumpPackageNumberSet(*up, dumper);
      }
    }
    if (down && down->hasPackages()) {
      dumper.tackMessage("downRefs:");
      dumpPackageNumberSet(*down, dumper);
    }
  }
  cancelOrPauseCheckpoint();
}

void DumpCommand::dumpStackState(const StackState& state, StackContainer* container, uint16_t flags, Dumper& dumper) {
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
        if (container) {
          sliceDumper->tackFormatted(" (%s/%s/%s)",
                                     StackContainer::sliceFolderNameForSession(slice.sessionNumber()).c_str(),
                                     StackContainer::clusterFolderNameForPartNumber(p).c_str(),
                                     StackContainer::clusterFileNameForPartNumber(p).c_str());
        }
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
        if (container && (flags & 0x0020)) {
          dumpPartRecords(*container, slices[i], slice.parts()[p], *sliceDumper);
          sliceDumper->setIndent(base + 4);
          cancelOrPauseCheckpoint();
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

void DumpCommand::dumpPartRecords(StackContainer& container, const std::shared_ptr<Slice>& slice,
                                  const std::shared_ptr<SlicePart>& part, Dumper& dumper) {
  // A part's records have no place in the archive's data file: no positions, from here on.
  positionSwitch_ = false;
  const std::vector<std::shared_ptr<SlicePart>> only{part};
  container.processEnvelopeBatchesOfSlice(
      slice, &only, nullptr,
      [&](int, const std::vector<uint32_t>&, const std::vector<std::shared_ptr<SourceEnvelope>>& envelopes) {
        for (const auto& envelope : envelopes) {
          auto record = ContentPackage::decodePackageFromEnvelope(*envelope, nullptr);
          dumper.setIndent(0);  // each record starts at the margin, as in the data section
          if (record) dumpPackage(0, envelope->physicalLength(), *record, kPartRecordFlags, dumper);
          cancelOrPauseCheckpoint();
        }
      });
}

}  // namespace kavrell
