/*
 * Turns words into one ExecStart value and back, a character at a time; formatWord handles each
 * word alone, and parseExecLine undoes its quoting and doubling.
 */
#include "ipc/SystemdExecLine.h"

#include <cctype>
#include <string_view>

#include "foundation/KLException.h"

namespace kavrell {

namespace {

// The word 50% "x" becomes "50%% \"x\"", and an empty word becomes "" so that it is not lost.
std::string formatWord(const std::string& word) {
  bool plain = !word.empty();
  std::string escaped;
  for (unsigned char c : word) {
    if (c < 0x20 || c == 0x7f) throw KLException("Syntax", "unit argument holds a control character");
    if (!(std::isalnum(c) || std::string_view("_./:=+@,-").find(char(c)) != std::string_view::npos)) plain = false;
    if (c == '"' || c == '\\') escaped += '\\';
    if (c == '%' || c == '$') escaped += char(c);
    escaped += char(c);
  }
  return plain ? escaped : "\"" + escaped + "\"";
}

}  // namespace

std::string formatExecLine(const std::vector<std::string>& words) {
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) line += (i ? " " : "") + formatWord(words[i]);
  return line;
}

std::vector<std::string> parseExecLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // inWord is kept apart from word being empty, so "" reads back as an empty word while extra
  // spaces add none.
  bool quoted = false, inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // Tested before the quote state because doubling holds inside quotes too.
    if ((c == '%' || c == '$') && i + 1 < line.size() && line[i + 1] == c) {
      word += line[++i];
      inWord = true;
    } else if (quoted) {
      if (c == '\\' && i + 1 < line.size()) word += line[++i];
      else if (c == '"') quoted = false;
      else word += c;
    } else if (c == ' ') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      inWord = true;
      if (c == '"') quoted = true;
      else word += c;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

}  // namespace kavrell
