// RepositoryPathReference: an archive reference by the package folder's path.
// Keyed form: class "RepositoryPathReference", key "path" (the path as a string). The
// class name "FileRepositoryReference" of older archives decodes to this kind. A stored
// path that is missing or not absolute leaves the reference without a URL.
#pragma once

#include "repository/package/RepositoryReference.h"

namespace kavrell {

class RepositoryPathReference : public RepositoryReference {
 public:
  using Ref = std::shared_ptr<RepositoryPathReference>;
  static constexpr const char* kArchivedClassName = "RepositoryPathReference";
  static constexpr const char* kLegacyArchivedClassName = "FileRepositoryReference";

  // Null for a URL that is not a file URL.
  static Ref referenceToURL(const std::optional<std::string>& fileURL);
  // A relative path is taken from the current folder.
  static Ref referenceToPath(const std::optional<std::string>& path);
  static Ref referenceToRepository(const RepositoryPackage& repository);
  static Ref makeWithRepositoryURL(const std::optional<std::string>& fileURL) { return referenceToURL(fileURL); }

  // The package folder's path; none when unknown.
  const std::optional<std::string>& repositoryPath() const { return repositoryPath_; }

  std::optional<std::string> url() const override;
  std::optional<std::string> path() const override;
  std::optional<std::string> name() const override;
  std::optional<std::string> displayName() const override;
  bool isEqual(const PlistObject& other) const override;

  std::string className() const override { return kArchivedClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);

  struct Private {};
  RepositoryPathReference(Private, std::optional<std::string> absolutePath);

 private:
  std::optional<std::string> repositoryPath_;
};

}  // namespace kavrell
