// FileExchange: swaps two items of one file system atomically, so that each path then
// names the other's former item (renameat2 with RENAME_EXCHANGE). Not every file
// system can: the answer tells which refusal happened so callers can fall back.
//
// Threads: stateless.
#pragma once

#include <string>

namespace kavrell {

// Answers 0 on success or the errno of the refusal.
int exchangeFiles(const std::string& first, const std::string& second);
// Whether an errno of exchangeFiles means the file system (or kernel) cannot exchange
// at all, as opposed to a failure of these two particular items.
bool exchangeUnsupported(int err);

// Renames without replacing an existing target (RENAME_NOREPLACE). Answers 0 or the
// errno; EEXIST when the target exists. Where the file system refuses the flag, it
// falls back to a link-free check-then-rename.
int renameNoReplace(const std::string& from, const std::string& to);

}  // namespace kavrell
