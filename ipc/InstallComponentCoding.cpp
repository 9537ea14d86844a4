/*
 * Turns install components into property-list dictionaries and back. Encoding finds the kind by
 * dynamic_cast and lets one helper per layer of the class hierarchy add its keys; a service's
 * worker becomes a nested dictionary. Decoding dispatches on "class"; each kind wraps its
 * dictionary in CodedFields, which turns away unknown keys, and then pulls the values through
 * checkers that throw at the first bad one. A caller therefore gets a complete component or an
 * exception, not a partly filled one.
 */
#include "ipc/InstallComponentCoding.h"

#include <sys/stat.h>

#include <set>

#include "foundation/KLException.h"
#include "ipc/CommandProtocolDeclarations.h"
#include "ipc/InstallKLHoist.h"
#include "ipc/PrivilegedPaths.h"
#include "ipc/SystemFolders.h"

namespace kavrell {

namespace {

constexpr const char* kClassKey = "class";

// ---- Encoding ----

void encodeBase(const InstallComponent& component, PlistDictionary& coded) {
  // The names and folders as set, not the fallbacks the kinds compute.
  std::string display = component.InstallComponent::displayName();
  // An empty name is left out rather than written, because the decoder treats an empty string as
  // malformed.
  if (!display.empty()) coded["display"] = PlistValue(display);
  if (auto path = component.InstallComponent::installPath()) coded["path_abs"] = PlistValue(*path);
  if (component.uninstallOnly()) coded["uninstall"] = PlistValue(true);
}

void encodeItem(const InstallItem& item, PlistDictionary& coded) {
  coded["bundle"] = PlistValue(item.resourceFolder());
  coded["rsrcName"] = PlistValue(item.resourceName());
  coded["component"] = PlistValue(item.componentName());
}

void encodeService(const InstallService& service, PlistDictionary& coded) {
  coded["service"] = PlistValue(service.serviceIdentifier());
  // The optional names are left out when empty for the same reason as the display name:
  // CodedFields::text() rejects empty strings, so writing them would make the result undecodable.
  if (!service.machServiceName().empty()) coded["machService"] = PlistValue(service.machServiceName());
  if (!service.switchboardName().empty()) coded["switchboardService"] = PlistValue(service.switchboardName());
  if (!service.installVersion().empty()) coded["version"] = PlistValue(service.installVersion());
  // The worker goes through the general encoder and so carries its own "class", which
  // decodeLaunchService checks before it reads the rest.
  if (auto worker = service.component()) coded["worker"] = PlistValue(encodeInstallComponent(*worker));
}

void encodeLaunchService(const InstallLaunchService& service, PlistDictionary& coded) {
  coded["lsdomain"] = PlistValue(service.domain());
  if (!service.installProperties().empty()) coded["installProps"] = PlistValue(service.installProperties());
}

PlistArray textArray(const std::vector<std::string>& words) {
  PlistArray array;
  for (const auto& word : words) array.push_back(PlistValue(word));
  return array;
}

// ---- Decoding: refusals and checked reads ----

[[noreturn]] void refuse(const std::string& key, const std::string& reason) {
  // Being noreturn lets callers use it as the last statement of a function that returns a value,
  // as decodeInstallComponent does. The key goes into the exception's details, where the tests
  // look it up.
  throw KLException("Security", "install component refused: " + reason).setDetail(PlistValue(key), "key");
}

[[noreturn]] void malformed(const std::string& key, const std::string& reason) {
  throw KLException(KLException::IPC, "install component malformed: " + reason).setDetail(PlistValue(key), "key");
}

bool hasControlCharacter(const std::string& text) {
  // The bytes are read as unsigned: where char is signed, the UTF-8 bytes of a letter such as é
  // (0xC3 0xA9) would be negative, compare below 0x20 and be taken for control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The fields of one coded dictionary, each key read at most once; keys never read are
// refused at the end, so nothing a kind does not know passes unnoticed.
class CodedFields {
 public:
  // The key check runs here, before a single value is read, so an unknown key is reported ahead of
  // any malformed field. "class" is added for each kind, so the key sets need not list it. Only a
  // reference to the dictionary is kept; it must outlive this object.
  CodedFields(const PlistDictionary& coded, std::set<std::string> allowed) : coded_(coded), allowed_(std::move(allowed)) {
    allowed_.insert(kClassKey);
    for (const auto& [key, value] : coded_) {
      if (!allowed_.count(key)) refuse(key, "unknown key for this kind");
    }
  }

  const PlistValue* find(const std::string& key) const {
    auto found = coded_.find(key);
    return found == coded_.end() ? nullptr : &found->second;
  }

  // An absent key gives nullopt and leaves the choice to the caller. A present key must hold a
  // non-empty string: a wrong type or an empty text is malformed ("IPC"), a control character is
  // refused ("Security"). Callers may rely on the text having at least one character.
  std::optional<std::string> text(const std::string& key) const {
    const PlistValue* value = find(key);
    if (!value) return std::nullopt;
    if (!value->isString()) malformed(key, "not a string");
    if (value->string()->empty()) malformed(key, "empty");
    if (hasControlCharacter(*value->string())) refuse(key, "control character");
    return *value->string();
  }

  std::string requiredText(const std::string& key) const {
    auto value = text(key);
    if (!value) malformed(key, "missing");
    return *value;
  }

  // Absent means false. There is no conversion from numbers: an integer 1 is malformed, not true.
  bool flag(const std::string& key) const {
    const PlistValue* value = find(key);
    if (!value) return false;
    if (value->kind() != PlistValue::Kind::Boolean) malformed(key, "not a boolean");
    return value->boolValue();
  }

 private:
  const PlistDictionary& coded_;
  std::set<std::string> allowed_;
};

// A file or folder name: no slash, not "." or "..".
std::string nameField(const CodedFields& fields, const std::string& key) {
  std::string name = fields.requiredText(key);
  // The name is appended to a folder later, so a slash or a dot name would lead out of that
  // folder: "../tool" is refused, "kavrell-tool" passes. Empty names have already been stopped by
  // requiredText.
  if (name.find('/') != std::string::npos || name == "." || name == "..") refuse(key, "not a plain name");
  return name;
}

// Letters, digits and ".-_@": the identifier names unit files and sockets.
std::string identifierField(const CodedFields& fields, const std::string& key) {
  std::string identifier = fields.requiredText(key);
  for (char c : identifier) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '-' || c == '_' || c == '@';
    if (!plain) refuse(key, "not a plain identifier");
  }
  // The dot names pass the character test above and need their own check. A leading dash is
  // refused because command-line tools would read such a name as an option. Indexing the first
  // character is valid because requiredText rules out an empty string.
  if (identifier == "." || identifier == ".." || identifier[0] == '-') refuse(key, "not a plain identifier");
  return identifier;
}

// An absolute path with plain names; a resource present there must be root's alone.
std::string resourceFolderField(const CodedFields& fields, const std::string& resourceName) {
  // The name must already have passed nameField, since it is joined to the folder here to look at
  // the resource itself.
  std::string folder = fields.requiredText("bundle");
  if (!SystemFolders::plainAbsolute(folder)) refuse("bundle", "resource folder is not a plain absolute path");
  // The root folder is replaced by an empty string, so "/" and "tool" give "/tool" instead of
  // "//tool".
  std::string path = (folder == "/" ? "" : folder) + "/" + resourceName;
  struct stat st {};
  // lstat does not follow links, so a symbolic link, even a dangling one, counts as present and
  // goes on to the ownership check.
  if (::lstat(path.c_str(), &st) != 0) return folder;  // Only removal needs no resource.
  try {
    SystemFolders::openTrustedSource(path);
  } catch (const KLException& e) {
    // The failure is raised again as a "Security" refusal under "bundle", so the caller learns
    // which field to look at whatever kind of exception the check threw.
    refuse("bundle", std::string("resource is not root's alone: ") + e.what());
  }
  return folder;
}

// Leaves the install folder alone: items take it through installFolderField, and launch services
// do not accept "path_abs".
void decodeBase(const CodedFields& fields, InstallComponent& component) {
  if (auto display = fields.text("display")) component.setDisplayName(*display);
  component.setUninstallOnly(fields.flag("uninstall"));
}

std::string installFolderField(const CodedFields& fields) {
  // "path" is listed in baseKeys so that it gets past the unknown-key check and is refused here
  // with a reason of its own.
  if (fields.find("path")) refuse("path", "archived folder objects are not read");
  std::string path = fields.requiredText("path_abs");
  if (!SystemFolders::contain(path)) refuse("path_abs", "install folder is not beneath the system folders");
  return path;
}

const std::set<std::string>& baseKeys() {
  static const std::set<std::string>& keys = *new std::set<std::string>{"display", "path_abs", "path", "uninstall"};
  return keys;
}

// Takes the set by value, so the shared set behind baseKeys() stays unchanged while a kind adds
// its keys to a copy.
std::set<std::string> with(std::set<std::string> keys, std::initializer_list<const char*> more) {
  for (const char* key : more) keys.insert(key);
  return keys;
}

std::set<std::string> itemKeys() { return with(baseKeys(), {"bundle", "component", "rsrcName"}); }
std::set<std::string> executableKeys() { return with(itemKeys(), {"!slink", "!hlink", "suid"}); }
// Starts from its own list instead of baseKeys(): "path" and "path_abs" are missing, so a message
// cannot choose where a launch service is put. Only its worker names an install folder.
std::set<std::string> launchServiceKeys() {
  return with({"display", "uninstall", "service", "machService", "switchboardService", "version", "worker", "lsdomain",
               "installProps"},
              {});
}

std::shared_ptr<InstallExecutable> decodeExecutable(const PlistDictionary& coded, bool executable) {
  CodedFields fields(coded, executable ? executableKeys() : itemKeys());
  // The resource name is checked first because the folder check builds a path from it.
  std::string resourceName = nameField(fields, "rsrcName");
  std::string folder = resourceFolderField(fields, resourceName);
  std::string installFolder = installFolderField(fields);
  std::shared_ptr<InstallExecutable> item = std::make_shared<InstallExecutable>(folder, resourceName, installFolder);
  // Presence is tested before nameField, which would treat a missing key as malformed. Without the
  // key the item keeps the component name it was constructed with.
  if (fields.find("component")) item->setComponentName(nameField(fields, "component"));
  // An executable is always copied, so the link prohibitions need no field.
  (void)fields.flag("!slink");
  (void)fields.flag("!hlink");
  // A true flag is refused, while false or an absent key passes. A value that is not a boolean has
  // already failed inside flag() as malformed, so the number 1 ends as "IPC" and true as
  // "Security".
  if (fields.flag("suid")) refuse("suid", "set-user-ID programs are not installed");
  decodeBase(fields, *item);
  return item;
}

// Follows the same order as decodeExecutable but with the smaller key set, so "suid" or a link key
// on a plain item is refused as unknown.
std::shared_ptr<InstallItem> decodeItem(const PlistDictionary& coded) {
  CodedFields fields(coded, itemKeys());
  std::string resourceName = nameField(fields, "rsrcName");
  std::string folder = resourceFolderField(fields, resourceName);
  auto item = std::make_shared<InstallItem>(folder, resourceName, installFolderField(fields));
  if (fields.find("component")) item->setComponentName(nameField(fields, "component"));
  decodeBase(fields, *item);
  return item;
}

// Only what a unit can carry: "KeepAlive" (a boolean or a dictionary of booleans) and
// "RunAtLoad" (a boolean).
PlistDictionary installPropertiesField(const CodedFields& fields) {
  const PlistValue* value = fields.find("installProps");
  if (!value) return {};
  if (!value->isDictionary()) malformed("installProps", "not a dictionary");
  // Each entry has to match one of the accepted shapes, or the whole dictionary is turned away.
  // {"KeepAlive": {"SuccessfulExit": false}, "RunAtLoad": true} passes. KeepAlive as the text
  // "yes" matches no shape and reaches the refusal, whereas a KeepAlive dictionary with a
  // non-boolean setting is malformed.
  for (const auto& [key, property] : *value->dictionary()) {
    bool isFlag = property.kind() == PlistValue::Kind::Boolean;
    if (key == "RunAtLoad" && isFlag) continue;
    if (key == "KeepAlive" && isFlag) continue;
    if (key == "KeepAlive" && property.isDictionary()) {
      for (const auto& [condition, setting] : *property.dictionary()) {
        if (hasControlCharacter(condition) || setting.kind() != PlistValue::Kind::Boolean)
          malformed("installProps", "KeepAlive conditions are booleans");
      }
      continue;
    }
    refuse("installProps", "a unit cannot carry the property " + key);
  }
  return *value->dictionary();
}

// Fills the part that both launch kinds share; the service identifier is already set by the
// constructor of the caller's object.
void decodeLaunchService(const CodedFields& fields, InstallLaunchService& service) {
  decodeBase(fields, service);
  if (fields.find("machService")) service.setMachServiceName(identifierField(fields, "machService"));
  if (fields.find("switchboardService")) service.setSwitchboardName(identifierField(fields, "switchboardService"));
  if (auto version = fields.text("version")) service.setInstallVersion(*version);
  if (const PlistValue* worker = fields.find("worker")) {
    // The kind is checked here because decodeExecutable accepts "class" without reading it. An
    // InstallItem as worker would otherwise be built as an executable.
    if (!worker->isDictionary() || (*worker)[kClassKey].stringValue() != "InstallExecutable")
      malformed("worker", "not an executable");
    service.setComponent(decodeExecutable(*worker->dictionary(), true));
  }
  // Without the key the service keeps its default domain; a present one must be exactly one of the
  // three words.
  if (auto domain = fields.text("lsdomain")) {
    if (*domain != "gui" && *domain != "user" && *domain != "system") refuse("lsdomain", "unknown domain");
    service.setDomain(*domain);
  }
  service.setInstallProperties(installPropertiesField(fields));
}

// A member is required and must be the one in the rules. With rules.member 501, the integer 501
// passes, 0 is refused, and the text "501" or a missing key is malformed.
uid_t memberField(const CodedFields& fields, const InstallComponentDecoding& rules) {
  const PlistValue* value = fields.find("memberID");
  if (!value) malformed("memberID", "missing");
  if (value->kind() != PlistValue::Kind::Integer && value->kind() != PlistValue::Kind::Unsigned)
    malformed("memberID", "not an integer");
  // Tested before the unsigned comparison below, so -1 is reported as a malformed value and not as
  // another user's id.
  if (value->kind() == PlistValue::Kind::Integer && value->intValue() < 0) malformed("memberID", "negative");
  if (value->unsignedValue() != rules.member) refuse("memberID", "a member may only name itself");
  return rules.member;
}

// Words before the member ids; one that reads as a number would add a member.
std::vector<std::string> preambleField(const CodedFields& fields) {
  const PlistValue* value = fields.find("programArgsPreamble");
  if (!value) return {};
  if (!value->isArray()) malformed("programArgsPreamble", "not an array");
  std::vector<std::string> words;
  for (const auto& word : *value->array()) {
    if (!word.isString()) malformed("programArgsPreamble", "not a string");
    const std::string& text = *word.string();
    // The size test comes first, which keeps the index valid for an empty word and also turns away
    // a lone "-". "--users" passes; "0" and "1234" fail on the first character.
    if (text.size() < 2 || text[0] != '-' || hasControlCharacter(text))
      refuse("programArgsPreamble", "preamble words are options");
    words.push_back(text);
  }
  return words;
}

InstallComponentRef decodeLaunch(const PlistDictionary& coded) {
  CodedFields fields(coded, launchServiceKeys());
  auto service = std::make_shared<InstallLaunchService>(identifierField(fields, "service"));
  decodeLaunchService(fields, *service);
  return service;
}

// Accepts what a launch service accepts plus two keys of its own, so the shared fields follow the
// same rules for both kinds.
InstallComponentRef decodeCommunal(const PlistDictionary& coded, const InstallComponentDecoding& rules) {
  CodedFields fields(coded, with(launchServiceKeys(), {"memberID", "programArgsPreamble"}));
  auto service = std::make_shared<InstallCommunalDaemonService>(identifierField(fields, "service"));
  decodeLaunchService(fields, *service);
  service->setMemberUID(memberField(fields, rules));
  service->setProgramArgsPreamble(preambleField(fields));
  return service;
}

// Takes just the member and the uninstall flag from the message. A display name, service name or
// folder sent along is an unknown key and is refused.
InstallComponentRef decodeHoist(const PlistDictionary& coded, const InstallComponentDecoding& rules) {
  CodedFields fields(coded, {"memberID", "uninstall"});
  // The folder is the part of this side's own engine copy path before its last slash, so the
  // sender has no say in it.
  std::string libexec = engineCopyPath().substr(0, engineCopyPath().rfind('/'));
  auto hoist = std::make_shared<InstallKLHoist>(libexec);
  hoist->setMemberUID(memberField(fields, rules));
  hoist->setUninstallOnly(fields.flag("uninstall"));
  // Marks the copy as decoded from a message. The test ADecodedHoistIsNeverInstalled expects
  // install() on such a copy to answer false.
  hoist->setCameFromMessage(true);
  return hoist;
}

}  // namespace

PlistDictionary encodeInstallComponent(const InstallComponent& component) {
  PlistDictionary coded;
  // Handled first and returned early, so encodeBase does not run for a hoist: its display name and
  // folder are not in the key set decodeHoist allows.
  if (auto hoist = dynamic_cast<const InstallKLHoist*>(&component)) {
    coded[kClassKey] = PlistValue("InstallKLHoist");
    coded["memberID"] = PlistValue(uint64_t(hoist->memberUID()));
    if (hoist->uninstallOnly()) coded["uninstall"] = PlistValue(true);
    return coded;
  }
  encodeBase(component, coded);
  // The casts go from derived to base. A communal service is also an InstallLaunchService, and an
  // executable is also an InstallItem, so testing the base first would code it as the plainer kind
  // and lose its extra fields.
  if (auto communal = dynamic_cast<const InstallCommunalDaemonService*>(&component)) {
    coded[kClassKey] = PlistValue("InstallCommunalDaemonService");
    encodeService(*communal, coded);
    encodeLaunchService(*communal, coded);
    coded["memberID"] = PlistValue(uint64_t(communal->memberUID()));
    if (!communal->programArgsPreamble().empty())
      coded["programArgsPreamble"] = PlistValue(textArray(communal->programArgsPreamble()));
  } else if (auto launch = dynamic_cast<const InstallLaunchService*>(&component)) {
    coded[kClassKey] = PlistValue("InstallLaunchService");
    encodeService(*launch, coded);
    encodeLaunchService(*launch, coded);
  } else if (auto executable = dynamic_cast<const InstallExecutable*>(&component)) {
    coded[kClassKey] = PlistValue("InstallExecutable");
    encodeItem(*executable, coded);
    // Written as set, although the decoder refuses it: the sender gets a refusal naming "suid"
    // instead of a program installed without the bit it asked for.
    if (executable->makeSetUID()) coded["suid"] = PlistValue(true);
  } else if (auto item = dynamic_cast<const InstallItem*>(&component)) {
    coded[kClassKey] = PlistValue("InstallItem");
    encodeItem(*item, coded);
  } else {
    throw KLException("Bug", "this kind of install component cannot be coded");
  }
  return coded;
}

PlistArray encodeInstallComponents(const std::vector<InstallComponentRef>& components) {
  PlistArray coded;
  // Keeps the order of the list. The pointers are dereferenced unchecked, so none may be null.
  for (const auto& component : components) {
    PlistDictionary one = encodeInstallComponent(*component);
    coded.emplace_back(std::move(one));
  }
  return coded;
}

InstallComponentRef decodeInstallComponent(const PlistValue& coded, const InstallComponentDecoding& rules) {
  if (!coded.isDictionary()) malformed(kClassKey, "a component is a dictionary");
  const PlistDictionary& fields = *coded.dictionary();
  // Looked up only after the dictionary check above; a "class" that is no string, such as 7, is
  // malformed rather than an unknown kind.
  const PlistValue& kind = coded[kClassKey];
  if (!kind.isString()) malformed(kClassKey, "no kind");
  const std::string& name = *kind.string();
  if (name == "InstallItem") return decodeItem(fields);
  if (name == "InstallExecutable") return decodeExecutable(fields, true);
  if (name == "InstallLaunchService") return decodeLaunch(fields);
  if (name == "InstallCommunalDaemonService") return decodeCommunal(fields, rules);
  if (name == "InstallKLHoist") return decodeHoist(fields, rules);
  // A name with control characters is left out of the message, so that a sender cannot put line
  // breaks into logs that show the reason.
  refuse(kClassKey, "unknown kind " + std::string(hasControlCharacter(name) ? "" : name));
}

std::vector<InstallComponentRef> decodeInstallComponents(const PlistValue& coded,
                                                         const InstallComponentDecoding& rules) {
  if (!coded.isArray()) malformed("components", "not an array");
  std::vector<InstallComponentRef> components;
  // One bad component throws and discards those decoded before it, so the caller gets the whole
  // list in its original order or nothing.
  for (const auto& item : *coded.array()) components.push_back(decodeInstallComponent(item, rules));
  return components;
}

const ProtocolDeclaration& installCommandMessagingProtocol() {
  // Extends the general command protocol with one message that takes a dictionary and declares no
  // reply, so a sender hears nothing back through this message itself.
  static const ProtocolDeclaration& protocol = *new ProtocolDeclaration(
      "InstallCommandMessaging", {&commandMessagingProtocol()},
      {{"setInstallParameters", {argument_classes::dictionary()}, std::nullopt}});
  return protocol;
}

}  // namespace kavrell
