// ToolOptionTexts: what each option of the `kavrell` tool does, one line each, and the
// notes some verbs need after their options (the exclusion pattern syntax, options that
// apply only to stacks). The help of a verb and the manual page print them beside the
// options the wrappers' tables declare. Stateless; any thread.
#pragma once

#include <string>

namespace kavrell {

// The line of the option `longName` (without "--") of the verb; empty when none is known.
std::string toolOptionDescription(const std::string& verb, const std::string& longName);
// What the verb does, in a sentence or two; empty for a verb without one.
std::string toolVerbDescription(const std::string& verb);
// The notes after the verb's options, lines ended; empty when the verb has none.
std::string toolVerbNotes(const std::string& verb);

}  // namespace kavrell
