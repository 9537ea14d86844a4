/*
 * Turns the dictionary of a session request into a typed request, checking presence, type and size
 * of each field before its content is copied or decoded. The three builders share the check of the
 * command identifier, which must look like "helper.capture.7" and end in a process id. A bad field
 * makes a bookmark or password request come back as nothing, whereas a script request with a good
 * identifier is still returned, without a path, so that its sender can be told of the failure.
 */
#include "monitor/model/SessionRequest.h"

#include <limits>

#include "platform/KeyedArchiver.h"

namespace kavrell::session_request {

namespace {

// The pointer leads into userInfo and is valid only as long as that dictionary is. Absent, not a
// string and too long all give null.
const std::string* stringUnder(const PlistDictionary& userInfo, const char* key, size_t maxLength) {
  auto found = userInfo.find(key);
  if (found == userInfo.end()) return nullptr;
  const std::string* text = found->second.string();
  if (!text || text->size() > maxLength) return nullptr;
  return text;
}

// The script's path from its keyed archive: an absolute path without NUL bytes.
std::optional<std::string> unarchivedScriptPath(const PlistValue& value) {
  const PlistData* data = value.data();
  if (!data || data->size() > kMaxScriptPathSize) return std::nullopt;
  try {
    const PlistValue root = KeyedUnarchiver::unarchivedValue(*data, KeyedUnarchiver::ClassSet{KeyedArchiver::kStringClass});
    const std::string* path = root.string();
    // A NUL would end the path early once it is used as a C string.
    if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos) return std::nullopt;
    return *path;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// No value means an empty environment; nullopt means a bad one, which spoils the script request.
std::optional<std::map<std::string, std::string>> environmentOf(const PlistValue& value) {
  if (value.isNone()) return std::map<std::string, std::string>();
  const PlistDictionary* dictionary = value.dictionary();
  if (!dictionary || dictionary->size() > kMaxEnvironmentEntries) return std::nullopt;
  std::map<std::string, std::string> environment;
  for (const auto& [name, text] : *dictionary) {
    const std::string* string = text.string();
    // The text limit holds for each name with its value, not for the environment as a whole.
    if (!string || name.empty() || name.size() + string->size() > kMaxEnvironmentText) return std::nullopt;
    // Entries take the form name=value, so a name "A=B" with the value "c" would be read back as
    // "A" holding "B=c".
    if (name.find_first_of("=") != std::string::npos || name.find('\0') != std::string::npos ||
        string->find('\0') != std::string::npos)
      return std::nullopt;
    environment.emplace(name, *string);
  }
  return environment;
}

}  // namespace

std::optional<pid_t> processOfCommandIdentifier(const std::string& commandID) {
  static const std::string prefix = "helper.";
  if (commandID.size() > kMaxIdentifierLength || commandID.rfind(prefix, 0) != 0) return std::nullopt;
  const size_t dot = commandID.find_last_of('.');
  // Something must stand between the prefix and the last dot, and after it: "helper.7",
  // "helper..7" and "helper.capture." are all refused. In "helper.capture.7" the dot is at 14,
  // past the prefix length of 7.
  if (dot <= prefix.size() || dot + 1 >= commandID.size()) return std::nullopt;
  const std::string digits = commandID.substr(dot + 1);
  // Ten digits are enough for 2147483647 and too few to make stoull() overflow. Refusing a leading
  // zero leaves one spelling per process.
  if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos || digits[0] == '0')
    return std::nullopt;
  const uint64_t pid = std::stoull(digits);
  // Ten digits can still exceed a pid_t, as 9999999999 does, and the cast would then name another
  // process.
  if (pid == 0 || pid > uint64_t(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return pid_t(pid);
}

// The process id is worked out only as a check; the caller gets the identifier's text.
std::optional<std::string> commandIdentifierOf(const PlistDictionary& userInfo) {
  const std::string* commandID = stringUnder(userInfo, "CommandID", kMaxIdentifierLength);
  if (!commandID || !processOfCommandIdentifier(*commandID)) return std::nullopt;
  return *commandID;
}

std::optional<BookmarkResolutionRequest> bookmarkResolution(const PlistDictionary& userInfo) {
  auto commandID = commandIdentifierOf(userInfo);
  auto data = userInfo.find("BookmarkData");
  // The order matters: the entry is looked into only once it is known to exist and to hold data.
  if (!commandID || data == userInfo.end() || !data->second.data() || data->second.data()->size() > kMaxBookmarkSize)
    return std::nullopt;
  return BookmarkResolutionRequest{*commandID, *data->second.data()};
}

std::optional<KeychainPasswordRequest> keychainPassword(const PlistDictionary& userInfo) {
  auto commandID = commandIdentifierOf(userInfo);
  const std::string* account = stringUnder(userInfo, "Account", kMaxAccountLength);
  if (!commandID || !account || account->empty()) return std::nullopt;
  return KeychainPasswordRequest{*account, *commandID};
}

std::optional<CommandScriptRequest> commandScript(const PlistDictionary& userInfo) {
  auto commandID = commandIdentifierOf(userInfo);
  if (!commandID) return std::nullopt;
  CommandScriptRequest request;
  request.commandID = *commandID;
  auto type = userInfo.find("ScriptType");
  auto path = userInfo.find("ScriptPath");
  auto environment = environmentOf(userInfo.count("ScriptEnvironment") ? userInfo.at("ScriptEnvironment") : PlistValue());
  // A Real is refused even when whole, such as 2.0. Negative numbers fall to the signed reading,
  // and the upper bound keeps the cast to 32 bits from losing anything.
  const bool typeOK = type != userInfo.end() && type->second.isNumber() && type->second.kind() != PlistValue::Kind::Real &&
                      type->second.intValue(-1) >= 0 && type->second.unsignedValue() <= 0xFFFFFFFFu;
  if (!typeOK || path == userInfo.end() || !environment) return request;  // no path: answered as failed
  request.scriptType = uint32_t(type->second.unsignedValue());
  // A path that does not decode leaves this empty, though the type and environment are still
  // filled in.
  request.scriptPath = unarchivedScriptPath(path->second);
  request.environment = std::move(*environment);
  return request;
}

}  // namespace kavrell::session_request
