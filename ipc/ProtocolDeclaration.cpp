/*
 * Decides whether a call or a reply may pass by comparing class names. checkCall finds the
 * method's declaration, here or in an included protocol, and hands the arguments to
 * checkArguments, which puts each one through the recursive fits; checkReply does the same for an
 * answer, with the declaration its caller holds. messageClassOf supplies the names compared, and
 * the functions of argument_classes make the lists that declarations are written with. Lookups
 * only read the declaration, so they take no lock.
 */
#include "ipc/ProtocolDeclaration.h"

#include "foundation/KLException.h"
#include "platform/KeyedArchiver.h"

namespace kavrell {
namespace {

const ArgumentClasses& standardClasses() {
  static const ArgumentClasses classes{KeyedArchiver::kStringClass, KeyedArchiver::kNumberClass,
                                       KeyedArchiver::kDataClass,   KeyedArchiver::kDateClass,
                                       KeyedArchiver::kArrayClass,  KeyedArchiver::kDictionaryClass};
  return classes;
}

// Whether value may stand where classes are allowed (contents: inside a collection).
bool fits(const PlistValue& value, const ArgumentClasses& classes, bool contents) {
  if (value.isNone()) return true;
  std::string name = messageClassOf(value);
  // With the list {dictionary}, a dictionary holding the number 5 passes: 5 is not listed, but it
  // is contents and of a standard class. The number 5 as the argument itself is refused, and so is
  // a file handle inside the dictionary.
  if (!classes.count(name) && !(contents && standardClasses().count(name))) return false;
  if (const auto* array = value.array()) {
    for (const auto& item : *array) {
      if (!fits(item, classes, true)) return false;
    }
  } else if (const auto* dictionary = value.dictionary()) {
    for (const auto& [key, item] : *dictionary) {
      if (!fits(item, classes, true)) return false;
    }
  }
  return true;
}

// Count and order both matter: argument i is held against list i. The text in what, "call" or
// "reply", only completes the error's message.
void checkArguments(const PlistArray& arguments, const std::vector<ArgumentClasses>& declared, const char* what) {
  if (arguments.size() != declared.size()) throw KLException(KLException::IPC, std::string("wrong arity of ") + what);
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (!fits(arguments[i], declared[i], false)) {
      // The class recorded is that of the whole argument, also when an item deep inside it was
      // refused.
      throw KLException(KLException::IPC, std::string("class not allowed in ") + what)
          .setClass(messageClassOf(arguments[i]));
    }
  }
}

}  // namespace

namespace argument_classes {
ArgumentClasses text() { return {KeyedArchiver::kStringClass}; }
ArgumentClasses number() { return {KeyedArchiver::kNumberClass}; }
ArgumentClasses data() { return {KeyedArchiver::kDataClass}; }
ArgumentClasses dictionary() { return {KeyedArchiver::kDictionaryClass}; }
ArgumentClasses array() { return {KeyedArchiver::kArrayClass}; }
ArgumentClasses fileHandle() { return {MessageFileHandle::kClassName}; }
ArgumentClasses remoteObject() { return {MessageRemoteObject::kClassName}; }
ArgumentClasses propertyList() { return standardClasses(); }
}  // namespace argument_classes

// All four number kinds share one class, so a declaration cannot tell a boolean from a real;
// MessageArgument does the finer conversion later.
std::string messageClassOf(const PlistValue& value) {
  switch (value.kind()) {
    case PlistValue::Kind::None:
      return {};
    case PlistValue::Kind::Boolean:
    case PlistValue::Kind::Integer:
    case PlistValue::Kind::Unsigned:
    case PlistValue::Kind::Real:
      return KeyedArchiver::kNumberClass;
    case PlistValue::Kind::String:
      return KeyedArchiver::kStringClass;
    case PlistValue::Kind::Data:
      return KeyedArchiver::kDataClass;
    case PlistValue::Kind::Date:
      return KeyedArchiver::kDateClass;
    case PlistValue::Kind::Array:
      return KeyedArchiver::kArrayClass;
    case PlistValue::Kind::Dictionary:
      return KeyedArchiver::kDictionaryClass;
    case PlistValue::Kind::Object:
      return (*value.object())->className();
  }
  return {};
}

ProtocolDeclaration::ProtocolDeclaration(std::string name, std::vector<const ProtocolDeclaration*> includes,
                                         std::vector<MethodDeclaration> methods)
    : name_(std::move(name)), includes_(std::move(includes)) {
  for (auto& method : methods) {
    // The key is copied out first because the method takes its name along when it is moved. Of two
    // methods with one name, emplace keeps the first.
    std::string key = method.name;
    methods_.emplace(std::move(key), std::move(method));
  }
}

// The protocol's own methods win over included ones of the same name, and includes are searched in
// their order, each with its own includes. The pointer leads into methods_ and stays valid as long
// as the declaration.
const MethodDeclaration* ProtocolDeclaration::method(const std::string& name) const {
  auto found = methods_.find(name);
  if (found != methods_.end()) return &found->second;
  for (const auto* included : includes_) {
    if (const auto* method = included->method(name)) return method;
  }
  return nullptr;
}

std::set<std::string> ProtocolDeclaration::classes() const {
  std::set<std::string> all;
  for (const auto& [name, method] : methods_) {
    for (const auto& list : method.arguments) all.insert(list.begin(), list.end());
    if (method.reply) {
      for (const auto& list : *method.reply) all.insert(list.begin(), list.end());
    }
  }
  for (const auto* included : includes_) {
    auto more = included->classes();
    all.insert(more.begin(), more.end());
  }
  return all;
}

const MethodDeclaration& ProtocolDeclaration::checkCall(const Message& call) const {
  const MethodDeclaration* declared = method(call.method);
  if (!declared) throw KLException(KLException::IPC, "unknown method");
  checkArguments(call.arguments, declared->arguments, "call");
  // A call that wants an answer must be one that has one, and the other way round.
  if (bool(declared->reply) != (call.serial != 0)) throw KLException(KLException::IPC, "reply expectation mismatch");
  return *declared;
}

void ProtocolDeclaration::checkReply(const MethodDeclaration& method, const Message& reply) {
  if (!method.reply) throw KLException(KLException::IPC, "reply to a method without one");
  checkArguments(reply.arguments, *method.reply, "reply");
}

}  // namespace kavrell
