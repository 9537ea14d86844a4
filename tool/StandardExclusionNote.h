// StandardExclusionNote: what the standard exclusions of a new archive (the default
// choices) do to an item, for "captureprefs list": a capture leaves such items out
// although their own preferences say normal (the system's own folders such as /proc and
// /tmp, which no choice governs, are not noted). The places are read once per run. Main
// thread.
#pragma once

#include <optional>
#include <string>

namespace kavrell {

// "excluded", "contents excluded" or "files excluded", followed by " by the standard
// exclusions"; none when the item is not touched by them.
std::optional<std::string> standardExclusionNote(const std::string& path);

}  // namespace kavrell
