/*
 * Calls on the foundation's notification interface pass straight through to one switchboard
 * connection, with the source and the block adapted to the forms it takes. Installation builds
 * that connection over a link, starts a watcher that tells it of switchboard starts, and only then
 * publishes both the connection and the adapter process-wide.
 */
#include "ipc/SwitchboardConnectionNotifications.h"

#include <utility>

#include "foundation/Process.h"

namespace kavrell {

namespace {

// The foundation writes "no source" as an empty string, the connection as an absent value: ""
// becomes none, "LogRotator" stays as it is.
std::optional<std::string> sourceOrNone(const std::string& source) {
  if (source.empty()) return std::nullopt;
  return source;
}

}  // namespace

SwitchboardConnectionNotifications::SwitchboardConnectionNotifications(
    std::shared_ptr<KLSwitchboardConnection> connection)
    : connection_(std::move(connection)) {}

bool SwitchboardConnectionNotifications::connected() const { return connection_->connected(); }

std::string SwitchboardConnectionNotifications::identifier() const { return connection_->identifier(); }

void SwitchboardConnectionNotifications::postNotification(const std::string& name, const std::string& source,
                                                          const PlistDictionary& userInfo) {
  connection_->postNotification(name, sourceOrNone(source), userInfo);
}

void SwitchboardConnectionNotifications::addObserver(const std::string& identifier, const std::string& name,
                                                     const std::string& source, Block block) {
  // The connection also passes the source, but the foundation's block takes only the user info, so
  // an observer of every source is not told which one posted.
  connection_->addObserver(identifier, name, sourceOrNone(source),
                           [block = std::move(block)](const std::optional<std::string>&,
                                                      const PlistDictionary& userInfo) { block(userInfo); });
}

void SwitchboardConnectionNotifications::removeObserver(const std::string& identifier) {
  connection_->removeObserver(identifier);
}

void SwitchboardConnectionNotifications::removeObserversWithPrefix(const std::string& prefix) {
  connection_->removeObserversWithPrefix(prefix);
}

InstalledSwitchboard installSwitchboardConnection(std::shared_ptr<SwitchboardLink> link, uint32_t user,
                                                  const std::string& userServiceName) {
  // The folders are asked for first because the link is moved into the connection two lines below
  // and is null here afterwards.
  std::vector<std::string> folders = link->startNoticeFolders();
  InstalledSwitchboard installed;
  installed.connection = KLSwitchboardConnection::make(std::move(link), user, userServiceName);
  // The watcher's handler holds no ownership, so it does not keep the connection alive; a notice
  // that comes after the connection is gone finds a null pointer and is dropped.
  std::weak_ptr<KLSwitchboardConnection> weak = installed.connection;
  installed.startNotices = std::make_unique<StartNoticeWatcher>(std::move(folders), [weak](const std::string& service) {
    if (auto connection = weak.lock()) connection->switchboardDidStart(service);
  });
  KLSwitchboardConnection::setShared(installed.connection);
  // The adapter shares ownership of the connection, so the connection lives at least as long as
  // the adapter, even if the returned struct is dropped.
  SwitchboardNotifications::install(std::make_shared<SwitchboardConnectionNotifications>(installed.connection));
  return installed;
}

InstalledSwitchboard installSwitchboardConnection(std::shared_ptr<SwitchboardLink> link) {
  return installSwitchboardConnection(std::move(link), Process::userID(),
                                      KLSwitchboardConnection::userSwitchboardServiceName());
}

}  // namespace kavrell
