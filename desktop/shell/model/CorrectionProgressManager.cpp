/*
 * Names the sheet by asking the running command for its configuration index each time.
 */
#include "desktop/shell/model/CorrectionProgressManager.h"

#include <memory>


namespace kavrell {

namespace {

CorrectionProgressManager::ConfigurationIndexQuery& installedQuery() {
  // Never deleted, so the query outlives static destruction.
  static auto* query = new CorrectionProgressManager::ConfigurationIndexQuery();
  return *query;
}

}  // namespace

void CorrectionProgressManager::setConfigurationIndexQuery(ConfigurationIndexQuery query) {
  installedQuery() = std::move(query);
}

std::string CorrectionProgressManager::humanReadableCommandName() {
  // Shared with the reply, which may then outlive this call; 0 doubles as "no answer" and gives
  // "Deflate".
  auto index = std::make_shared<uint64_t>(0);
  if (const ConfigurationIndexQuery& query = installedQuery()) {
    askConnection("command name query failed", [&query, index](CommandTaskConnection& connection) {
      query(connection, [index](uint64_t answer) { *index = answer; });
    });
  }
  return *index != 0 ? "Inflate" : "Deflate";
}

}  // namespace kavrell
