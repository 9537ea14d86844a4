// The value of a unit's ExecStart line, written from a program and its arguments and
// read back into them. A word with anything but plain characters is double-quoted,
// with '"' and '\' escaped by '\'; "%" and "$" are doubled everywhere so the service
// manager never expands them. A word with a control character cannot be written.
// Reading undoes exactly this; words are separated by single spaces. Reentrant.
#pragma once

#include <string>
#include <vector>

namespace kavrell {

// Raises "Syntax" for a word with a control character.
std::string formatExecLine(const std::vector<std::string>& words);
std::vector<std::string> parseExecLine(const std::string& line);

}  // namespace kavrell
