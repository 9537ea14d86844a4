/*
 * Names the sheet with the verb the running command sends back through the installed query.
 */
#include "desktop/shell/model/EncryptProgressManager.h"

#include <memory>
#include <optional>


namespace kavrell {

namespace {

EncryptProgressManager::EncryptVerbQuery& installedQuery() {
  static auto* query = new EncryptProgressManager::EncryptVerbQuery();
  return *query;
}

}  // namespace

void EncryptProgressManager::setEncryptVerbQuery(EncryptVerbQuery query) { installedQuery() = std::move(query); }

std::string EncryptProgressManager::humanReadableCommandName() {
  // Shared with the reply, which may then outlive this call. It stays unset without an answer, and
  // an empty verb is treated the same way: both give kUnknownName.
  auto verb = std::make_shared<std::optional<std::string>>();
  if (const EncryptVerbQuery& query = installedQuery()) {
    askConnection("command name query failed", [&query, verb](CommandTaskConnection& connection) {
      query(connection, [verb](std::string answer) { *verb = std::move(answer); });
    });
  }
  return *verb && !(*verb)->empty() ? **verb : kUnknownName;
}

}  // namespace kavrell
