// CorrectionCodeSettings: the level of the data file's codes into the archive settings.
#include "commands/CorrectionCodeSettings.h"

#include <optional>

#include "foundation/Logr.h"
#include "repository/io/CorrectedFileContent.h"
#include "repository/io/CorrectionLevels.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

// The level is read from the data file of `source` but written to `target`, which may hold other
// settings until then. Leftovers go first, then the configuration is read.
int64_t CorrectionCodeSettings::record(RepositoryPackage& target, RepositoryPackage& source, bool deleteLeftovers) {
  auto corrected = correctableContent(source.packageStore()->content());
  std::optional<CorrectionConfiguration> configuration;
  // Without codes `configuration` stays empty and the level comes out as 0, which is still stored,
  // so that an older level on `target` does not survive.
  if (corrected) {
    if (deleteLeftovers) corrected->deleteDetritusCompanions();
    configuration = corrected->configuration();
  }
  const int64_t level = CorrectionLevelForConfiguration(configuration);
  target.setSetting(PlistValue(level), RepositoryPackage::kCorrectionCodeLevelKey);
  target.setSetting(PlistValue(int64_t(0)), RepositoryPackage::kCorrectionCodeSchemeKey);
  Logr::logFormat(kLogDebug, nullptr, "correction code level %lld", (long long)level);
  return level;
}

}  // namespace kavrell
