// Where the privileged road keeps its pieces, all beneath the local root (platform/
// UserFolders.h: "/" unless a stand-in is set):
//   engine copy   <local root>/opt/kavrell/libexec/kavrell
//   its digest    <local root>/var/lib/kavrell/engine.sha256 (64 lowercase hex + "\n")
//   hoist socket  <local root>/run/kavrell/com.kavrell.hoist
#pragma once

#include <string>

namespace kavrell {

std::string engineCopyPath();
std::string engineDigestPath();
std::string hoistSocketPath();

}  // namespace kavrell
