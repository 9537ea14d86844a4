// RepositoryCommand: the final failure named for the user. The code that opens a file
// knows only its path; the command knows it is one of the archive's files and what can
// be done about it.
#include <filesystem>

#include "commands/RepositoryCommand.h"
#include "foundation/KLException.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RepositoryReference.h"

namespace kavrell {

namespace {

constexpr const char* kNotRegular = "not a regular file";

std::string pathDetail(const KLException& failure) {
  auto found = failure.details().find("Path");
  if (found == failure.details().end() || !found->second.isString()) return {};
  return found->second.stringValue();
}

bool isInside(const std::string& path, const std::string& folder) {
  const std::string inside = std::filesystem::path(folder).lexically_normal().string() + "/";
  return path.size() > inside.size() && path.compare(0, inside.size(), inside) == 0;
}

}  // namespace

std::string RepositoryCommand::wayOutOfForeignFile(const std::string& name) const {
  // Nothing rebuilds the data file: every way of reading the archive starts from it.
  if (name == RepositoryPackage::kDataFileName) return "replace it with the archive's own file";
  return "replace it with the archive's own file, or repair with --recover into a new archive";
}

std::optional<KLException> RepositoryCommand::amendedFailure(const KLException& failure) const {
  if (failure.reason().rfind(kNotRegular, 0) != 0) return std::nullopt;
  const std::string path = pathDetail(failure);
  // A reason that already names the file says its own way out.
  if (path.empty() || failure.reason().find(path) != std::string::npos) return std::nullopt;
  RepositoryReference::Ref reference = repositoryRef();
  std::optional<std::string> archive = reference ? reference->path() : std::nullopt;
  if (!archive || !isInside(path, *archive)) return std::nullopt;
  KLException amended(failure.name(), failure.reason() + ": " + path + "; " +
                                             wayOutOfForeignFile(std::filesystem::path(path).filename().string()));
  for (const auto& [key, value] : failure.details()) amended.setDetail(value, key);
  return amended;
}

}  // namespace kavrell
