// ProtocolDeclaration: what may cross a connection for one protocol, declared once and
// used by both sides: each method's name, its arguments with the classes each may carry,
// and, for a method that answers, the reply's arguments the same way. A protocol may
// include others (their methods are its own).
//
// The receiving side checks every call against the declaration of the object it
// targets before anything is decoded into the program's types: an unknown method, a
// wrong number of arguments or a class outside an argument's list raises "IPC", and the
// connection closes. Replies are checked against the method that was called. A none
// value is allowed for every argument; inside an allowed array or dictionary the
// standard value classes (texts, numbers, data, dates, arrays, dictionaries) are too.
//
// Declarations are immutable after construction and live for the process (the
// protocols of the system are function-local statics).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ipc/MessageFormat.h"

namespace kavrell {

using ArgumentClasses = std::set<std::string>;

namespace argument_classes {
ArgumentClasses text();
ArgumentClasses number();
ArgumentClasses data();
ArgumentClasses dictionary();
ArgumentClasses array();
ArgumentClasses fileHandle();
ArgumentClasses remoteObject();
// Any property-list value.
ArgumentClasses propertyList();
}  // namespace argument_classes

struct MethodDeclaration {
  std::string name;
  std::vector<ArgumentClasses> arguments;
  // The reply's arguments; none for a method that does not answer.
  std::optional<std::vector<ArgumentClasses>> reply;
};

// Each protocol is declared once, by a function that makes it on first use and never
// destroys it: threads still sending at exit (the log's notification observer) use it.
class ProtocolDeclaration {
 public:
  ProtocolDeclaration(std::string name, std::vector<const ProtocolDeclaration*> includes,
                      std::vector<MethodDeclaration> methods);

  const std::string& name() const { return name_; }
  // The method by name, looked up here and in the included protocols; nullptr if none.
  const MethodDeclaration* method(const std::string& name) const;
  // Every class any argument or reply of the protocol (with its includes) may carry.
  std::set<std::string> classes() const;

  // The declaration of the call's method; raises "IPC" when the call does not fit.
  const MethodDeclaration& checkCall(const Message& call) const;
  // Raises "IPC" when a reply does not fit the method that was called.
  static void checkReply(const MethodDeclaration& method, const Message& reply);

 private:
  std::string name_;
  std::vector<const ProtocolDeclaration*> includes_;
  std::map<std::string, MethodDeclaration> methods_;
};

// The class name a value travels as ("NSString", "NSNumber", ..., an object's class);
// empty for none.
std::string messageClassOf(const PlistValue& value);

}  // namespace kavrell
