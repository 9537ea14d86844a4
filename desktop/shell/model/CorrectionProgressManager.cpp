#include "desktop/shell/model/CorrectionProgressManager.h"

#include <memory>

#include "foundation/Logr.h"

namespace kavrell {

namespace {

CorrectionProgressManager::ConfigurationIndexQuery& installedQuery() {
  static auto* query = new CorrectionProgressManager::ConfigurationIndexQuery();
  return *query;
}

}  // namespace

void CorrectionProgressManager::setConfigurationIndexQuery(ConfigurationIndexQuery query) {
  installedQuery() = std::move(query);
}

std::string CorrectionProgressManager::humanReadableCommandName() {
  auto index = std::make_shared<uint64_t>(0);
  auto current = connection();
  if (current && installedQuery()) {
    try {
      installedQuery()(*current, [index](uint64_t answer) { *index = answer; });
    } catch (const KLException& e) {
      Logr::logMessageWithExceptionDetails(kLogDebug, LogLine(), "command name query failed", &e);
    }
  }
  return *index != 0 ? "Inflate" : "Deflate";
}

}  // namespace kavrell
