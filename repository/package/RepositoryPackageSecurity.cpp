// RepositoryPackage: the archive's key security. The package holds one SecurityInfo
// ("security.plist" and the key file) and makes its RepositorySecurity on first use; the
// key security reaches the package through a small host object that holds it weakly.
#include "foundation/WBDirectory.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/SecurityInfo.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

namespace {

class PackageSecurityHost : public SecurityRepository {
 public:
  explicit PackageSecurityHost(std::weak_ptr<RepositoryPackage> package) : package_(std::move(package)) {}
  std::string securityDisplayName() const override {
    auto package = package_.lock();
    return package ? package->displayName() : std::string();
  }
  std::shared_ptr<SecurityInfo> securityInfo() override {
    auto package = package_.lock();
    return package ? package->securityInfo() : nullptr;
  }

 private:
  std::weak_ptr<RepositoryPackage> package_;
};

}  // namespace

std::shared_ptr<SecurityInfo> RepositoryPackage::securityInfo() {
  if (!securityInfo_) securityInfo_ = SecurityInfo::makeWithRepositoryDirectory(packageDirectoryPath());
  return securityInfo_;
}

std::shared_ptr<RepositorySecurity> RepositoryPackage::security() {
  if (!security_) {
    securityHost_ = std::make_shared<PackageSecurityHost>(weak_from_this());
    security_ = std::make_shared<RepositorySecurity>(securityHost_);
    security_->setDelegate(securityDelegate_.lock());
  }
  return security_;
}

void RepositoryPackage::setSecurityDelegate(const std::shared_ptr<RepositorySecurityDelegate>& delegate) {
  securityDelegate_ = delegate;
  if (security_) security_->setDelegate(delegate);
}

}  // namespace kavrell
