/*
 * Accepts connections on one listening socket and has each either given a root object or closed.
 * The listener calls accept(), which wraps the socket, asks the virtual
 * shouldAcceptNewConnection() and starts or closes the connection by its answer; the two services
 * at the end differ in where the root object comes from. Separately, the vendor makes its endpoint
 * known by name at the switchboard, through the installed client or else through its own
 * connection, with an observer that publishes again on reconnect. That observer reaches the kept
 * name and the vendor under the republisher's mutex.
 */
#include "ipc/KLConnectionVendor.h"

#include <unistd.h>

#include <map>
#include <utility>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "ipc/KLConnection.h"
#include "ipc/KLSwitchboardConnection.h"
#include "ipc/ServiceSockets.h"
#include "platform/NotificationCenter.h"
#include "platform/Crypto.h"

namespace kavrell {
namespace {

std::mutex& serverClassesMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, ServerClass>& serverClasses() {
  // Never destroyed: connections still served while the process exits look them up.
  static auto* classes = new std::map<std::string, ServerClass>;
  return *classes;
}

// Twelve random bytes become 24 hex digits after the prefix, high half first: 0xAF adds "a" (10)
// and then "f" (15).
std::string randomSocketName() {
  static const char hex[] = "0123456789abcdef";
  uint8_t bytes[12];
  Crypto::randomBytes(bytes, sizeof bytes);
  std::string name = kAnonymousEndpointPrefix;
  for (uint8_t byte : bytes) {
    name += hex[byte >> 4];
    name += hex[byte & 15];
  }
  return name;
}

}  // namespace

KLConnectionVendor::KLConnectionVendor(const ServiceAddress& address, mode_t mode, PeerAdmission admission)
    : endpoint_(std::make_shared<SocketEndpoint>(address)),
      listener_(address, mode, std::move(admission)),
      republisher_(std::make_shared<Republisher>()) {
  republisher_->vendor = this;
}

KLConnectionVendor::KLConnectionVendor(const ServiceAddress& address, OwnedDescriptor listening,
                                       PeerAdmission admission)
    : endpoint_(std::make_shared<SocketEndpoint>(address)),
      listener_(address, std::move(listening), std::move(admission)),
      republisher_(std::make_shared<Republisher>()) {
  republisher_->vendor = this;
}

ServiceAddress KLConnectionVendor::anonymousAddress(std::optional<uid_t> forUser) {
  return ServiceAddress::user(randomSocketName(), forUser.value_or(::geteuid()), ::geteuid());
}

// Runs after a derived part is gone, so a derived class has to call shutdown() in its own
// destructor; the second call here then finds no kept name and sends nothing.
KLConnectionVendor::~KLConnectionVendor() {
  shutdown();
  // Waits for a republishing block that is already running; one that starts later still owns the
  // Republisher and finds a null vendor.
  std::lock_guard lock(republisher_->mutex);
  republisher_->vendor = nullptr;
}

void KLConnectionVendor::resume() {
  // The callback holds a bare pointer to the vendor, so the listener has to be invalidated before
  // the vendor goes.
  listener_.resume([this](OwnedDescriptor socket, const PeerCredentials& peer) { accept(std::move(socket), peer); });
}

void KLConnectionVendor::publishWithName(const std::string& name) {
  // With the switchboard client installed, it keeps the publication and sends it again
  // on every new link itself; only without it does the vendor republish.
  if (!publishedName_ && !KLSwitchboardConnection::shared()) {
    switchboard_ = KLConnection::sharedSwitchboardConnection();
    if (switchboard_) {
      // The block captures the shared Republisher and not the vendor, since a notification may
      // still be under way when the vendor is destroyed.
      reconnectObserver_ = NotificationCenter::defaultCenter().addObserver(
          KLConnection::kDidConnectNotification, static_cast<const void*>(switchboard_.get()),
          [republisher = republisher_](const Notification&) {
            std::lock_guard lock(republisher->mutex);
            auto* vendor = republisher->vendor;
            if (vendor && vendor->publishedName_) vendor->sendToSwitchboard("publishEndpoint", *vendor->publishedName_);
          });
    }
  }
  {
    // The observer's block may read the name at the same moment. The name is kept before it is
    // sent, so a link that comes up in between publishes it too.
    std::lock_guard lock(republisher_->mutex);
    publishedName_ = name;
  }
  // Sent with the mutex free: should asking for the proxy bring up a link and deliver the
  // notification on this thread, the block locks that same mutex.
  sendToSwitchboard("publishEndpoint", name);
}

void KLConnectionVendor::redact() {
  if (!publishedName_) return;
  if (reconnectObserver_) NotificationCenter::defaultCenter().removeObserver(reconnectObserver_);
  reconnectObserver_ = 0;
  std::string name;
  {
    // Clearing the name under the lock orders this against the block: one already running has sent
    // its publication before the withdrawal below, and a later one finds no name.
    std::lock_guard lock(republisher_->mutex);
    name = *std::exchange(publishedName_, std::nullopt);
  }
  sendToSwitchboard("redactEndpointForIdentifier", name);
}

// Looks for the client at each call, so one installed after the first publication takes over from
// then on.
void KLConnectionVendor::sendToSwitchboard(const std::string& method, const std::string& name) {
  if (auto client = KLSwitchboardConnection::shared()) {
    if (method == "publishEndpoint") {
      client->publishEndpoint(endpoint_, name);
    } else {
      client->redactEndpoint(name);
    }
    return;
  }
  // Without a switchboard nothing goes out; the kept name is published at the next link.
  if (!switchboard_) return;
  auto proxy = switchboard_->serviceProxy();
  if (!proxy) return;
  if (method == "publishEndpoint") {
    proxy->send(method, std::static_pointer_cast<ComponentEndpoint>(endpoint_), name);
  } else {
    proxy->send(method, name);
  }
}

void KLConnectionVendor::shutdown() {
  redact();
  listener_.invalidate();
}

bool KLConnectionVendor::shouldAcceptNewConnection(const std::shared_ptr<MessageConnection>&) { return false; }

void KLConnectionVendor::accept(OwnedDescriptor socket, const PeerCredentials& peer) {
  auto connection = MessageConnection::make(std::move(socket), endpoint_->address().name + " <- pid " +
                                                                   std::to_string(peer.pid));
  bool served = false;
  // A refusal and a thrown std::exception both leave served false, so a failing override costs its
  // own connection and not the listener's thread.
  try {
    served = shouldAcceptNewConnection(connection);
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
  }
  if (served) {
    // Started only after the decision, so that the root object is set before the connection runs.
    connection->start();
  } else {
    connection->close();
  }
}

KLConnectionServiceSingleton::KLConnectionServiceSingleton(const ServiceAddress& address, mode_t mode,
                                                           PeerAdmission admission, ExportedObject server)
    : KLConnectionVendor(address, mode, std::move(admission)), server_(std::move(server)) {
  // Resumed here and not in the base constructor: by now server_ is set and the virtual call
  // reaches this class, where during base construction it would reach the version that refuses.
  resume();
}

bool KLConnectionServiceSingleton::shouldAcceptNewConnection(const std::shared_ptr<MessageConnection>& connection) {
  connection->setRootObject(server_);
  return true;
}

void registerServerClass(const std::string& name, ServerClass serverClass) {
  std::lock_guard lock(serverClassesMutex());
  // Registering a name again replaces its class for later connections; those already served keep
  // their object.
  serverClasses()[name] = std::move(serverClass);
}

KLConnectionServiceFactory::KLConnectionServiceFactory(const ServiceAddress& address, mode_t mode,
                                                       PeerAdmission admission, std::string serverClass,
                                                       const ProtocolDeclaration& serverProtocol)
    : KLConnectionVendor(address, mode, std::move(admission)),
      serverClass_(std::move(serverClass)),
      serverProtocol_(&serverProtocol) {
  resume();
}

KLConnectionServiceFactory::KLConnectionServiceFactory(const ServiceAddress& address, OwnedDescriptor listening,
                                                       PeerAdmission admission, std::string serverClass,
                                                       const ProtocolDeclaration& serverProtocol)
    : KLConnectionVendor(address, std::move(listening), std::move(admission)),
      serverClass_(std::move(serverClass)),
      serverProtocol_(&serverProtocol) {
  resume();
}

// Returns a copy, since a reference would be read after the lock is gone.
std::string KLConnectionServiceFactory::serverClass() const {
  std::lock_guard lock(mutex_);
  return serverClass_;
}

void KLConnectionServiceFactory::setServerClass(std::string name) {
  std::lock_guard lock(mutex_);
  serverClass_ = std::move(name);
}

const ProtocolDeclaration& KLConnectionServiceFactory::serverProtocol() const {
  std::lock_guard lock(mutex_);
  return *serverProtocol_;
}

void KLConnectionServiceFactory::setServerProtocol(const ProtocolDeclaration& protocol) {
  std::lock_guard lock(mutex_);
  // Only the address is kept, so the declaration has to outlive the factory.
  serverProtocol_ = &protocol;
}

bool KLConnectionServiceFactory::shouldAcceptNewConnection(const std::shared_ptr<MessageConnection>& connection) {
  ServerClass serverClass;
  {
    // Locks nest here: serverClass() takes mutex_ while the registry's mutex is held, so code
    // holding mutex_ must not reach for the registry.
    std::lock_guard lock(serverClassesMutex());
    auto found = serverClasses().find(this->serverClass());
    // A name that names no class refuses like a class that answers none.
    if (found == serverClasses().end()) return false;
    serverClass = found->second;
  }
  // Called on a copy with both mutexes free, so a server class may itself register classes or
  // change the factory.
  auto server = serverClass(connection, serverProtocol());
  if (!server) return false;
  connection->setRootObject(std::move(*server));
  return true;
}

}  // namespace kavrell
