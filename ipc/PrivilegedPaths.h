// The fixed places of the privileged road, all beneath the local root ("/" unless a
// process that acts for itself names another, see platform/UserFolders.h):
//   engine copy    <local root>/opt/kavrell/libexec/kavrell, the root-owned engine the
//                  hoist starts;
//   engine digest  <local root>/var/lib/kavrell/engine.sha256, one line: the copy's
//                  SHA-256 as 64 lowercase hex digits and "\n";
//   hoist socket   <local root>/run/kavrell/com.kavrell.hoist.
// The installer writes the first two, the hoist reads them. Reentrant.
#pragma once

#include <string>

namespace kavrell {

std::string engineCopyPath();
std::string engineDigestPath();
std::string hoistSocketPath();

}  // namespace kavrell
