// Speed of repairing a sound archive in place, against reading the archive's files.
//
// The captured tree is the one of bench/MaintenanceBenchTree.h.
//
// - BM_Repair: the repair command over the archive, which finds nothing to mend and
//   rebuilds its indexes from the data file; counter "ratio" = repair time / the time to
//   read every file of the archive package to its end, as cat does, timed in the same
//   iteration (goal at most 4).
#include <string>

#include "bench/MaintenanceBenchTree.h"
#include "commands/RepairCommand.h"

namespace {

bool repair(const std::string& archive) {
  return kavrell::bench::runOverArchive(kavrell::RepairCommand::make(), archive);
}

void BM_Repair(benchmark::State& state) {
  kavrell::bench::timeAgainstReading(state, kavrell::bench::CapturedTree::shared("repair-bench"), "repair", repair);
}
BENCHMARK(BM_Repair)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return kavrell::bench::runMaintenanceBenchmarks(argc, argv, repair); }
