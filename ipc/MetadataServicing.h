// MetadataServicing: the metadata service (catalog/metadata/MetadataPorter.h) as it
// crosses a connection between an engine and its metadata server: the declaration both
// sides check, the exporter that serves a service on a connection, and the proxy an
// engine's blocks use as their service.
#pragma once

#include <memory>

#include "catalog/metadata/MetadataPorter.h"
#include "ipc/KLConnection.h"
#include "ipc/ProtocolBinding.h"

namespace kavrell {

// Icon images travel as a dictionary of the sizes (decimal text) to their data.
template <>
struct MessageArgument<IconDataBySize> {
  static PlistValue encode(const IconDataBySize& icons);
  static IconDataBySize decode(const PlistValue& value, Message& message);
};

const ProtocolDeclaration& metadataServicingProtocol();

// Serves service on every connection of a vendor (calls arrive on the connections' queues).
ExportedObject exportMetadataServicing(std::shared_ptr<MetadataService> service);

// The metadata server's service as seen from the engine: every method sends to the
// server through connection. Replies come on the connection's queue, in the order asked;
// waitForReplies returns once the server has answered everything sent before it, so a
// block's queries have replied when the porter hands control back. A query sent while
// no server is reached gets no reply (the caller's own time-out applies).
class MetadataServicingProxy : public MetadataService {
 public:
  explicit MetadataServicingProxy(std::shared_ptr<KLConnection> connection) : connection_(std::move(connection)) {}

  void queryReadableForPath(const std::string& path, const std::function<void(bool)>& reply) override;
  void queryIconForPath(const std::string& path, const IconReply& reply) override;
  void queryDisplayNameForPath(const std::string& path, const TextReply& reply) override;
  void queryLSFlagsForPath(const std::string& path, const std::function<void(uint32_t)>& reply) override;
  void queryKindForPath(const std::string& path, const TextReply& reply) override;
  void queryAsyncIconForPath(const std::string& path, IconReply reply) override;
  void cancelAsyncIconForPath(const std::string& path) override;
  void barrierWithCompletion(const std::function<void()>& completion) override;
  void terminate() override;
  void setOriginalMountpointPath(const std::optional<std::string>& path) override;

  // False when the server did not answer in time.
  bool waitForReplies();

 private:
  template <typename... A>
  void send(const std::string& name, const A&... arguments);
  template <typename... R, typename... A>
  void ask(const std::string& name, const std::function<void(R...)>& reply, const A&... arguments);

  std::shared_ptr<KLConnection> connection_;
};

}  // namespace kavrell
