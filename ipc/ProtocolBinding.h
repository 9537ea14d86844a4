// ProtocolBinding: joins a protocol's declaration (ipc/ProtocolDeclaration.h) to its C++
// interface, so that one declaration serves both sides:
//   - ProtocolDispatcher<I> turns checked calls into calls of an I in this process;
//   - RemoteProxy sends calls to the peer's object (a proxy class implementing I calls
//     send/ask with the method's name) and hands its replies to the caller's callback.
// Arguments and replies travel as property-list values through MessageArgument<T>.
// A method's last parameter, when it is a std::function, is its reply callback.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "foundation/KLException.h"
#include "ipc/MessageConnection.h"

namespace kavrell {

// Conversion of one argument type to and from the value it travels as. A value of the
// wrong kind raises "IPC" (the class lists let only the declared classes through, so
// this marks a declaration that does not match its interface).
template <typename T>
struct MessageArgument;

namespace message_argument_detail {
[[noreturn]] inline void mismatch() { throw KLException(KLException::IPC, "argument of the wrong kind"); }
template <typename T>
const T& expect(const T* value) {
  if (!value) mismatch();
  return *value;
}
}  // namespace message_argument_detail

template <>
struct MessageArgument<std::string> {
  static PlistValue encode(const std::string& value) { return value; }
  static std::string decode(const PlistValue& value, Message&) {
    return message_argument_detail::expect(value.string());
  }
};
template <>
struct MessageArgument<bool> {
  static PlistValue encode(bool value) { return value; }
  static bool decode(const PlistValue& value, Message&) {
    if (!value.isNumber()) message_argument_detail::mismatch();
    return value.boolValue();
  }
};
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct MessageArgument<T> {
  static PlistValue encode(T value) {
    if constexpr (std::is_signed_v<T>) {
      return PlistValue(int64_t(value));
    } else {
      return PlistValue(uint64_t(value));
    }
  }
  static T decode(const PlistValue& value, Message&) {
    if (!value.isNumber()) message_argument_detail::mismatch();
    if constexpr (std::is_signed_v<T>) {
      return T(value.intValue());
    } else {
      return T(value.unsignedValue());
    }
  }
};
template <>
struct MessageArgument<double> {
  static PlistValue encode(double value) { return value; }
  static double decode(const PlistValue& value, Message&) {
    if (!value.isNumber()) message_argument_detail::mismatch();
    return value.realValue();
  }
};
template <>
struct MessageArgument<PlistValue> {
  static PlistValue encode(const PlistValue& value) { return value; }
  static PlistValue decode(const PlistValue& value, Message&) { return value; }
};
template <>
struct MessageArgument<PlistDictionary> {
  static PlistValue encode(const PlistDictionary& value) { return value; }
  static PlistDictionary decode(const PlistValue& value, Message&) {
    if (value.isNone()) return {};
    return message_argument_detail::expect(value.dictionary());
  }
};
template <>
struct MessageArgument<PlistArray> {
  static PlistValue encode(const PlistArray& value) { return value; }
  static PlistArray decode(const PlistValue& value, Message&) {
    if (value.isNone()) return {};
    return message_argument_detail::expect(value.array());
  }
};
template <>
struct MessageArgument<PlistData> {
  static PlistValue encode(const PlistData& value) { return value; }
  static PlistData decode(const PlistValue& value, Message&) { return message_argument_detail::expect(value.data()); }
};
template <typename T>
struct MessageArgument<std::optional<T>> {
  static PlistValue encode(const std::optional<T>& value) {
    return value ? MessageArgument<T>::encode(*value) : PlistValue();
  }
  static std::optional<T> decode(const PlistValue& value, Message& message) {
    if (value.isNone()) return std::nullopt;
    return MessageArgument<T>::decode(value, message);
  }
};

// Encodes through the connection the value travels over when its type needs one (an
// object passed by reference is exported on it).
template <typename T>
PlistValue encodeArgument(const T& value, MessageConnection& via) {
  if constexpr (requires { MessageArgument<T>::encode(value, via); }) {
    return MessageArgument<T>::encode(value, via);
  } else {
    return MessageArgument<T>::encode(value);
  }
}

template <typename T>
struct IsReplyCallback : std::false_type {};
template <typename... R>
struct IsReplyCallback<std::function<void(R...)>> : std::true_type {};

template <typename Interface>
class ProtocolDispatcher {
 public:
  using Handler = std::function<void(Interface&, Message&, const MessageReply&)>;

  explicit ProtocolDispatcher(const ProtocolDeclaration& protocol) : protocol_(&protocol) {}

  // Binds a declared method to a member function of the interface.
  template <typename Base, typename... Params>
  ProtocolDispatcher& on(const std::string& name, void (Base::*member)(Params...)) {
    static_assert(std::is_base_of_v<Base, Interface>);
    return onCall(name, [member](Interface& object, Message& call, const MessageReply& reply) {
      size_t index = 0;
      (void)index;  // unused by methods without arguments
      std::tuple<std::decay_t<Params>...> arguments{parameter<std::decay_t<Params>>(call, index, reply)...};
      std::apply([&](auto&... values) { (static_cast<Base&>(object).*member)(values...); }, arguments);
    });
  }
  // Binds a declared method to a handler of its own (for arguments such as descriptors).
  ProtocolDispatcher& onCall(const std::string& name, Handler handler) {
    if (!protocol_->method(name)) throw KLException(KLException::Bug, "binding of an undeclared method");
    handlers_[name] = std::move(handler);
    return *this;
  }

  // The exported form of object: calls reach it through the bound members.
  ExportedObject exported(std::shared_ptr<Interface> object) const {
    auto handlers = std::make_shared<std::map<std::string, Handler>>(handlers_);
    return ExportedObject{protocol_, [object, handlers](Message& call, const MessageReply& reply) {
                            auto found = handlers->find(call.method);
                            if (found == handlers->end()) throw KLException(KLException::IPC, "unknown method");
                            found->second(*object, call, reply);
                          }};
  }

 private:
  template <typename T>
  static T parameter(Message& call, size_t& index, const MessageReply& reply) {
    if constexpr (IsReplyCallback<T>::value) {
      return replyCallback(reply, call.origin, static_cast<T*>(nullptr));
    } else {
      if (index >= call.arguments.size()) throw KLException(KLException::IPC, "wrong arity of call");
      return MessageArgument<T>::decode(call.arguments[index++], call);
    }
  }
  template <typename... R>
  static std::function<void(R...)> replyCallback(const MessageReply& reply,
                                                 const std::shared_ptr<MessageConnection>& origin,
                                                 std::function<void(R...)>*) {
    std::weak_ptr<MessageConnection> weak = origin;
    return [reply, weak](R... values) {
      auto via = weak.lock();
      if (!via) return;
      reply(PlistArray{encodeArgument<std::decay_t<R>>(values, *via)...});
    };
  }

  const ProtocolDeclaration* protocol_;
  std::map<std::string, Handler> handlers_;
};

// The caller's side of one object of the peer: its number on the connection and its
// protocol. Proxy classes of the interfaces hold one and forward each method to it.
class RemoteProxy {
 public:
  RemoteProxy(std::shared_ptr<MessageConnection> connection, const ProtocolDeclaration& protocol, uint64_t target = 0)
      : connection_(std::move(connection)), protocol_(&protocol), target_(target) {}

  const std::shared_ptr<MessageConnection>& connection() const { return connection_; }

  // A one-way call; dropped silently when the connection has closed (the owner learns
  // of that through the connection's close handler, as with any lost message).
  template <typename... A>
  void send(const std::string& name, const A&... arguments) const {
    try {
      connection_->send(target_, declared(name), PlistArray{encodeArgument<std::decay_t<A>>(arguments, *connection_)...});
    } catch (const KLException& e) {
      if (e.name() != KLException::IPC) throw;
    }
  }

  // A call whose reply reaches reply (on the connection's queue); never when the
  // connection closes first.
  template <typename... R, typename... A>
  void ask(const std::string& name, const std::function<void(R...)>& reply, const A&... arguments) const {
    try {
      connection_->call(target_, declared(name), PlistArray{encodeArgument<std::decay_t<A>>(arguments, *connection_)...},
                        [reply](Message& message) { deliver(reply, message, std::index_sequence_for<R...>{}); });
    } catch (const KLException& e) {
      if (e.name() != KLException::IPC) throw;
    }
  }

 private:
  const MethodDeclaration& declared(const std::string& name) const {
    const MethodDeclaration* method = protocol_->method(name);
    if (!method) throw KLException(KLException::Bug, "call of an undeclared method");
    return *method;
  }
  template <typename... R, size_t... I>
  static void deliver(const std::function<void(R...)>& reply, Message& message, std::index_sequence<I...>) {
    if (reply) reply(MessageArgument<std::decay_t<R>>::decode(message.arguments[I], message)...);
  }

  std::shared_ptr<MessageConnection> connection_;
  const ProtocolDeclaration* protocol_;
  uint64_t target_;
};

}  // namespace kavrell
