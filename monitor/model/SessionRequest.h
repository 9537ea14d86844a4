// SessionRequest: the requests that engine commands send the monitor through the
// switchboard (bookmark resolution, keychain password, script run and its cancel), read
// from their notification dictionaries. The dictionaries come from any process that can
// post, so each reader checks every key's type and bounds its size; a request that fails
// any check is none, and the caller answers it as a failure.
//
// Pure functions: any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/PlistValue.h"

namespace kavrell {

struct BookmarkResolutionRequest {
  std::string commandID;
  PlistData bookmarkData;
};

struct KeychainPasswordRequest {
  std::string account;
  std::string commandID;
};

struct CommandScriptRequest {
  std::string commandID;
  uint32_t scriptType = 0;
  // Absent when "ScriptPath" does not unarchive into an absolute path: the request is
  // then answered at once as failed.
  std::optional<std::string> scriptPath;
  std::map<std::string, std::string> environment;
};

namespace session_request {

inline constexpr const char* kBookmarkResolutionRequest = "BookmarkResolutionRequest";
inline constexpr const char* kBookmarkRequestResolved = "BookmarkRequestResolved";
inline constexpr const char* kKeychainPasswordRequest = "CommandRequestsKeychainPassword";
inline constexpr const char* kKeychainPasswordResponse = "KeychainPasswordResponse";
inline constexpr const char* kRunCommandScript = "RunCommandScript";
inline constexpr const char* kCommandScriptStatus = "CommandScriptStatus";
inline constexpr const char* kCancelCommandScript = "CancelCommandScript";
inline constexpr const char* kCommandSource = "Command";
inline constexpr const char* kMonitorSource = "com.kavrell.monitor";

inline constexpr size_t kMaxIdentifierLength = 256;
inline constexpr size_t kMaxBookmarkSize = 64 * 1024;
inline constexpr size_t kMaxAccountLength = 1024;
inline constexpr size_t kMaxScriptPathSize = 64 * 1024;
inline constexpr size_t kMaxEnvironmentEntries = 256;
inline constexpr size_t kMaxEnvironmentText = 16 * 1024;

// "helper.<command name>.<process id>": the process id, or none for any other text.
std::optional<pid_t> processOfCommandIdentifier(const std::string& commandID);
// The request's "CommandID" when it is a well-formed command identifier.
std::optional<std::string> commandIdentifierOf(const PlistDictionary& userInfo);

std::optional<BookmarkResolutionRequest> bookmarkResolution(const PlistDictionary& userInfo);
std::optional<KeychainPasswordRequest> keychainPassword(const PlistDictionary& userInfo);
// None only when "CommandID" is unusable: everything else is answered.
std::optional<CommandScriptRequest> commandScript(const PlistDictionary& userInfo);

}  // namespace session_request
}  // namespace kavrell
