/*
 * Turns the metadata service's calls into messages and back, for both ends of a connection. On the
 * engine's side a proxy method sends its name and arguments through the connection's remote; on
 * the server's side a dispatcher finds the method by that name and calls it on the real service.
 * Both rest on one protocol declaration, so a name, its argument classes and its reply must agree
 * in the declaration, the dispatcher and the proxy. Icons have their own conversion to and from a
 * dictionary.
 */
#include "ipc/MetadataServicing.h"

#include <cerrno>
#include <cstdlib>

#include "ipc/ComponentProtocolDeclarations.h"

namespace kavrell {

using namespace argument_classes;

// Dictionary keys are text, so a size of 128 becomes "128". An empty set of icons gives an empty
// dictionary.
PlistValue MessageArgument<IconDataBySize>::encode(const IconDataBySize& icons) {
  PlistDictionary dictionary;
  for (const auto& [size, data] : icons) dictionary[std::to_string(size)] = PlistValue(PlistData(data));
  return dictionary;
}

// The reverse of encode, for data from another process: one bad key or value refuses the whole
// message and not just that icon.
IconDataBySize MessageArgument<IconDataBySize>::decode(const PlistValue& value, Message& message) {
  IconDataBySize icons;
  for (const auto& [key, data] : MessageArgument<PlistDictionary>::decode(value, message)) {
    char* end = nullptr;
    // strtoul sets errno only on failure, so an old ERANGE would otherwise condemn a good key.
    errno = 0;
    const unsigned long size = std::strtoul(key.c_str(), &end, 10);
    // "128" passes with end at the closing zero; "12x" stops at the x and is refused. The empty
    // key needs its own test because strtoul reads it as 0 with nothing left over. The limit keeps
    // the cast below from cutting a larger number down to a wrong size.
    if (key.empty() || *end != '\0' || errno == ERANGE || size > UINT32_MAX) message_argument_detail::mismatch();
    icons[unsigned(size)] = MessageArgument<PlistData>::decode(data, message);
  }
  return icons;
}

// Made at the first call and never destroyed, so connections still at work while the process exits
// can go on using it. An entry with nullopt is sent one way; the others name the class of their
// reply, with truth values and flags both travelling as numbers.
const ProtocolDeclaration& metadataServicingProtocol() {
  static const ProtocolDeclaration& protocol =
      *new ProtocolDeclaration("MetadataServicing", {&componentMessagingProtocol()},
                               {{"setOriginalMountpointPath", {text()}, std::nullopt},
                                {"queryReadableForPath", {text()}, {{number()}}},
                                {"queryIconForPath", {text()}, {{dictionary()}}},
                                {"queryAsyncIconForPath", {text()}, {{dictionary()}}},
                                {"cancelAsyncIconForPath", {text()}, std::nullopt},
                                {"queryDisplayNameForPath", {text()}, {{text()}}},
                                {"queryLSFlagsForPath", {text()}, {{number()}}},
                                {"queryKindForPath", {text()}, {{text()}}},
                                {"terminate", {}, std::nullopt}});
  return protocol;
}

ExportedObject exportMetadataServicing(std::shared_ptr<MetadataService> service) {
  // Built once and shared by every export; only the service differs between calls.
  static const ProtocolDispatcher<MetadataService> dispatcher = [] {
    ProtocolDispatcher<MetadataService> d(metadataServicingProtocol());
    // The barrier is not among this protocol's own entries above; the declaration also takes in
    // the component messaging protocol.
    d.on("barrierWithCompletion", &MetadataService::barrierWithCompletion)
        .on("setOriginalMountpointPath", &MetadataService::setOriginalMountpointPath)
        .on("queryReadableForPath", &MetadataService::queryReadableForPath)
        .on("queryIconForPath", &MetadataService::queryIconForPath)
        .on("queryAsyncIconForPath", &MetadataService::queryAsyncIconForPath)
        .on("cancelAsyncIconForPath", &MetadataService::cancelAsyncIconForPath)
        .on("queryDisplayNameForPath", &MetadataService::queryDisplayNameForPath)
        .on("queryLSFlagsForPath", &MetadataService::queryLSFlagsForPath)
        .on("queryKindForPath", &MetadataService::queryKindForPath)
        .on("terminate", &MetadataService::terminate);
    return d;
  }();
  return dispatcher.exported(std::move(service));
}

// For calls without a reply: when the connection yields no remote, the message is dropped and the
// caller is not told.
template <typename... A>
void MetadataServicingProxy::send(const std::string& name, const A&... arguments) {
  if (auto remote = connection_->serviceProxy()) remote->send(name, arguments...);
}

// The reply's types are deduced from the function passed in, so they must fit the class declared
// for that name. Without a remote the reply is never called.
template <typename... R, typename... A>
void MetadataServicingProxy::ask(const std::string& name, const std::function<void(R...)>& reply,
                                 const A&... arguments) {
  if (auto remote = connection_->serviceProxy()) remote->ask(name, reply, arguments...);
}

void MetadataServicingProxy::queryReadableForPath(const std::string& path, const std::function<void(bool)>& reply) {
  ask("queryReadableForPath", reply, path);
}

void MetadataServicingProxy::queryIconForPath(const std::string& path, const IconReply& reply) {
  ask("queryIconForPath", reply, path);
}

void MetadataServicingProxy::queryDisplayNameForPath(const std::string& path, const TextReply& reply) {
  ask("queryDisplayNameForPath", reply, path);
}

void MetadataServicingProxy::queryLSFlagsForPath(const std::string& path, const std::function<void(uint32_t)>& reply) {
  ask("queryLSFlagsForPath", reply, path);
}

void MetadataServicingProxy::queryKindForPath(const std::string& path, const TextReply& reply) {
  ask("queryKindForPath", reply, path);
}

// The image comes through reply like that of the plain icon query, but under a message name of its
// own, which cancelAsyncIconForPath belongs to.
void MetadataServicingProxy::queryAsyncIconForPath(const std::string& path, IconReply reply) {
  ask("queryAsyncIconForPath", reply, path);
}

void MetadataServicingProxy::cancelAsyncIconForPath(const std::string& path) { send("cancelAsyncIconForPath", path); }

// The completion takes no values, so the list of reply types is empty.
void MetadataServicingProxy::barrierWithCompletion(const std::function<void()>& completion) {
  ask("barrierWithCompletion", completion);
}

void MetadataServicingProxy::terminate() { send("terminate"); }

// An absent path is sent as an absent argument and not skipped, so the server hears of that too.
void MetadataServicingProxy::setOriginalMountpointPath(const std::optional<std::string>& path) {
  send("setOriginalMountpointPath", path);
}

// Relies on the ping being answered after the queries sent before it on the same connection.
bool MetadataServicingProxy::waitForReplies() { return connection_->ping(); }

}  // namespace kavrell
