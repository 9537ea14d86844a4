// Speed of reindexing an archive, against reading the archive's files.
//
// The captured tree is the one of bench/MaintenanceBenchTree.h.
//
// - BM_Reindex: the reindex command over the archive; counter "ratio" = reindex time / the
//   time to read every file of the archive package to its end, as cat does, timed in the
//   same iteration (goal at most 3).
#include <string>

#include "bench/MaintenanceBenchTree.h"
#include "commands/ReindexCommand.h"

namespace {

bool reindex(const std::string& archive) {
  return kavrell::bench::runOverArchive(kavrell::ReindexCommand::make(), archive);
}

void BM_Reindex(benchmark::State& state) {
  kavrell::bench::timeAgainstReading(state, kavrell::bench::CapturedTree::shared("reindex-bench"), "reindex", reindex);
}
BENCHMARK(BM_Reindex)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return kavrell::bench::runMaintenanceBenchmarks(argc, argv, reindex); }
