#include "desktop/shell/model/EncryptProgressManager.h"

#include <memory>
#include <optional>

#include "foundation/Logr.h"

namespace kavrell {

namespace {

EncryptProgressManager::EncryptVerbQuery& installedQuery() {
  static auto* query = new EncryptProgressManager::EncryptVerbQuery();
  return *query;
}

}  // namespace

void EncryptProgressManager::setEncryptVerbQuery(EncryptVerbQuery query) { installedQuery() = std::move(query); }

std::string EncryptProgressManager::humanReadableCommandName() {
  auto verb = std::make_shared<std::optional<std::string>>();
  auto current = connection();
  if (current && installedQuery()) {
    try {
      installedQuery()(*current, [verb](std::string answer) { *verb = std::move(answer); });
    } catch (const KLException& e) {
      Logr::logMessageWithExceptionDetails(kLogDebug, LogLine(), "command name query failed", &e);
    }
  }
  return *verb && !(*verb)->empty() ? **verb : kUnknownName;
}

}  // namespace kavrell
