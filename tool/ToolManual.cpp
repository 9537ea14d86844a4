#include "tool/ToolManual.h"

#include <set>

#include "tool/ToolMessages.h"
#include "tool/ToolWrapper.h"
#include "tool/ToolWrapperRegistration.h"
#include "tool/ToolWrapperRegistry.h"

namespace kavrell {

namespace {

// Text as roff shows it literally: backslashes and hyphens escaped, and a line that
// would start with a control character protected.
std::string roff(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\') {
      escaped += "\\e";
    } else if (c == '-') {
      escaped += "\\-";
    } else {
      escaped += c;
    }
  }
  std::string protectedLines;
  size_t start = 0;
  while (start <= escaped.size()) {
    size_t end = escaped.find('\n', start);
    if (end == std::string::npos) end = escaped.size();
    const std::string line = escaped.substr(start, end - start);
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) protectedLines += "\\&";
    protectedLines += line;
    if (end < escaped.size()) protectedLines += '\n';
    start = end + 1;
  }
  return protectedLines;
}

// The verb's other names: hidden rows that run the same wrapper with the same syntax.
std::vector<std::string> otherNamesOf(const ToolVerbProfile& profile) {
  std::vector<std::string> names;
  for (const auto& row : toolVerbTable()) {
    if (row.hidden && row.wrapperClass == profile.wrapperClass && row.syntax == profile.syntax) {
      names.push_back(row.verb);
    }
  }
  return names;
}

const char* const kManualHead = R"(.TH KAVRELL 1 "" "Kavrell" "User Commands"
.SH NAME
kavrell \- back folders up into a de\-duplicating archive and bring them back
.SH SYNOPSIS
.B kavrell
.I command
[ ... ]
.br
.B kavrell
.I command
.B \-\-help
.SH DESCRIPTION
.B kavrell
captures folders into an archive package (".varnia"), keeps every capture as a layer,
and recalls or restores any item of any layer. Each command runs inside the
.B kavrell
process; SIGINT or SIGTERM cancel it (a cancelled capture keeps what it captured as
an incomplete layer).
On a terminal, or with
.BR \-m ,
a command that moves items ends with one summary line (items, bytes read, bytes stored
or written, duration);
.B \-m
also keeps a status line on the terminal while the command runs.
.SH COMMANDS
)";

const char* const kManualItems = R"(.SH ITEMS AND LAYERS
An item is named as
.IR owner : volume / path ,
the path taken inside the volume (the mount) that holds it; the owner is the computer's
name and the volume is the name that
.B kavrell list
.I archive owner:
shows.
An empty owner or volume stands for the only one the archive holds:
.B :/home/me/Documents
names that folder while the archive holds items of the volume mounted at / only.
A folder on another mount is named by that volume's name and its path inside it, such as
.BR :backup/photos .
.B \-\-layers
.RB ( \-r )
picks layers by number
.RB ( 2\-5 ),
relative to the first or the last layer or to a time
.RB ( first:last ;
.B today3d:
for the layers from three days before today on;
.B now1h:
for those of the last hour) or
.BR all .
A layer holds what its capture recorded:
.B \-\-layers 1\-N
gives the tree as capture N left it,
.B \-\-layers N\-N
only what capture N recorded.
A restore in place removes what the layer does not hold.
)";

}  // namespace

std::vector<std::string> toolVerbOptionSynopses(const ToolVerbProfile& profile) {
  registerToolWrappers();
  std::unique_ptr<ToolWrapper> wrapper = ToolWrapperRegistry::makeUnpreparedWrapper(profile);
  if (!wrapper) return {};
  std::vector<std::string> synopses;
  // A subclass row shadows a base row with the same letter or long name.
  std::set<int> letters;
  std::set<std::string> names;
  for (const ToolOptionTable* table : wrapper->optionTables()) {
    for (const ToolOptionDef& row : *table) {
      if (row.longName.empty()) break;
      // Every wrapper has the item-list option; most refuse it.
      if (row.longName == "itemlist" && !wrapper->acceptNonOptionItemsFromList()) continue;
      if ((row.shortOption != 0 && letters.count(row.shortOption)) || names.count(row.longName)) continue;
      if (row.shortOption != 0) letters.insert(row.shortOption);
      names.insert(row.longName);
      std::string synopsis = row.shortOption != 0 ? std::string("-") + char(row.shortOption) + ", " : "";
      synopsis += "--" + row.longName;
      if (row.takesArgument) synopsis += " <value>";
      synopses.push_back(synopsis);
    }
  }
  return synopses;
}

std::string ToolVerbHelpText(const ToolVerbProfile& profile) {
  std::string text = "Usage: kavrell " + profile.verb + " " + profile.syntax + "\n";
  const std::vector<std::string> options = toolVerbOptionSynopses(profile);
  if (options.empty()) return text + "The " + profile.verb + " command is not available in this version\n";
  text += "Options:\n";
  for (const std::string& option : options) text += "  " + option + "\n";
  return text;
}

std::string ToolManualPage() {
  std::string page = kManualHead;
  for (const auto& row : toolVerbTable()) {
    if (row.hidden) continue;
    page += ".TP\n.B \"kavrell " + roff(row.verb) + (row.syntax.empty() ? "" : " " + roff(row.syntax)) + "\"\n";
    for (const std::string& name : otherNamesOf(row)) page += "Also named\n.BR " + roff(name) + " .\n";
    const std::vector<std::string> options = toolVerbOptionSynopses(row);
    if (options.empty()) {
      page += "Not available in this version.\n";
      continue;
    }
    page += "Options:\n.br\n";
    for (size_t i = 0; i < options.size(); ++i) {
      page += std::string(i == 0 ? "" : ".br\n") + ".B \"" + roff(options[i]) + "\"\n";
    }
  }
  page += kManualItems;
  page += ".SH EXIT STATUS\n";
  for (const auto& exit : toolExitStatuses()) {
    page += ".TP\n.B " + std::to_string(exit.status) + "\n" + roff(exit.meaning) + "\n";
  }
  page += R"(.SH FILES
.TP
.I $XDG_DATA_HOME/kavrell/Library/Logs/Kavrell/Kavrell.log
The log of every run, of the user who runs it
.RI ( $XDG_DATA_HOME
is
.I ~/.local/share
when not set);
.B \-\-logfile
writes the run's log to another file (or to stdout or stderr) instead.
)";
  return page;
}

}  // namespace kavrell
