/*
 * Builds the tool's help as text, for one verb or as a whole roff page, from the verb table and
 * the option tables of the wrappers. Both go through toolVerbOptions, which makes a wrapper for
 * the verb and walks its tables to collect the options it takes. ToolVerbHelpText sets the result
 * in plain columns, while ToolManualPage loops over the visible verbs between fixed sections and
 * passes the variable texts through roff. A verb without a wrapper still gets its syntax and a
 * notice.
 */
#include "tool/ToolManual.h"

#include <set>

#include "tool/ToolMessages.h"
#include "tool/ToolOptionTexts.h"
#include "tool/ToolWrapper.h"
#include "tool/ToolWrapperRegistration.h"
#include "tool/ToolWrapperRegistry.h"

namespace kavrell {

namespace {

// Where the help's option descriptions begin.
constexpr size_t kHelpDescriptionColumn = 30;

// Text as roff shows it literally: backslashes and hyphens escaped, and a line that
// would start with a control character protected.
std::string roff(const std::string& text) {
  // Escaping comes before the split into lines, so a line that began with a hyphen now begins with
  // a backslash and needs no further guard: "-r" becomes "\-r".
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
  // The bound takes in start == size, so a final newline is kept: for "a\n" the second pass sees
  // an empty rest and adds nothing.
  while (start <= escaped.size()) {
    size_t end = escaped.find('\n', start);
    if (end == std::string::npos) end = escaped.size();
    const std::string line = escaped.substr(start, end - start);
    // "\&" prints nothing but takes the first place on the line: ".part" goes out as "\&.part",
    // which roff would otherwise read as a request.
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
    // ToolManualPage asks for visible rows only, so a verb is never listed as another name of
    // itself.
    if (row.hidden && row.wrapperClass == profile.wrapperClass && row.syntax == profile.syntax) {
      names.push_back(row.verb);
    }
  }
  return names;
}

// Added to the page without passing through roff(), so hyphens are escaped by hand and a line
// starts with a period only where a request is meant. The closing newline lets the first verb's
// .TP start its own line. A closing parenthesis directly before a double quote would end the
// literal.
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

// Also added unescaped. Option texts refer to this section by its heading, so the two must change
// together.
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
A restore in place removes what the layer does not hold; an item it cannot remove (an
immutable one, for a user who may not lift the flag) is named, and the status is 4.
.SH ENCRYPTION
.B create \-p \-
(or
.BR \-\-password ,
or
.BI \-k " file"\fR)
makes an encrypted archive. Its key lies outside the archive, in the key file that
.B create
names:
.I ~/.local/share/kavrell/Library/Application Support/Kavrell/Keys/UUID.plist
or the file given with
.BR \-k .
Without that file (or the archive's recovery passphrase, which the desktop client sets,
and
.BR recoverkey )
the archive cannot be opened: keep a copy elsewhere and open the archive with it by
.BI \-k " copy"\fR.
.B \-p \-
reads the password from standard input, without echo on a terminal.
)";

}  // namespace

std::optional<std::vector<ToolOptionSynopsis>> toolVerbOptions(const ToolVerbProfile& profile) {
  // Registration must come before the lookup, or the registry knows no class to build. The manual
  // page comes here once for each visible verb, so registering again must do no harm.
  registerToolWrappers();
  std::unique_ptr<ToolWrapper> wrapper = ToolWrapperRegistry::makeUnpreparedWrapper(profile);
  if (!wrapper) return std::nullopt;
  std::vector<ToolOptionSynopsis> options;
  // A subclass row shadows a base row with the same letter or long name; a base row
  // whose letter alone is shadowed is still taken by its long name.
  std::set<int> letters;
  std::set<std::string> names;
  for (const ToolOptionTable* table : wrapper->optionTables()) {
    for (const ToolOptionDef& row : *table) {
      // A row without a long name ends its table; rows placed after it would not be listed.
      if (row.longName.empty()) break;
      if (names.count(row.longName)) continue;
      // A shadowed row's names stay taken by the row that shadows it.
      if (!wrapper->takesOption(row.longName)) {
        names.insert(row.longName);
        if (row.shortOption != 0) letters.insert(row.shortOption);
        continue;
      }
      // Zero means the row has no letter. If a subclass row has taken 'r', a later base row with
      // 'r' and "layers" shows as "--layers <value>" instead of "-r, --layers <value>".
      const bool ownLetter = row.shortOption != 0 && !letters.count(row.shortOption);
      if (ownLetter) letters.insert(row.shortOption);
      names.insert(row.longName);
      std::string synopsis = ownLetter ? std::string("-") + char(row.shortOption) + ", " : "";
      synopsis += "--" + row.longName;
      if (row.takesArgument) synopsis += " <value>";
      options.push_back({synopsis, toolOptionDescription(profile.verb, row.longName)});
    }
  }
  return options;
}

std::string ToolVerbHelpText(const ToolVerbProfile& profile) {
  std::string text = "Usage: kavrell " + profile.verb + " " + profile.syntax + "\n";
  const auto options = toolVerbOptions(profile);
  if (!options) return text + "The " + profile.verb + " command is not available in this version\n";
  if (!options->empty()) text += "Options:\n";
  for (const ToolOptionSynopsis& option : *options) {
    std::string line = "  " + option.synopsis;
    if (!option.description.empty()) {
      // "  -r, --layers <value>" is 22 characters, so 8 spaces bring the description to column 30.
      // A line of 30 or more gets two spaces, which also keeps the unsigned subtraction from
      // wrapping.
      line += line.size() < kHelpDescriptionColumn ? std::string(kHelpDescriptionColumn - line.size(), ' ') : "  ";
      line += option.description;
    }
    text += line + "\n";
  }
  return text + toolVerbNotes(profile.verb);
}

std::string ToolManualPage() {
  std::string page = kManualHead;
  for (const auto& row : toolVerbTable()) {
    if (row.hidden) continue;
    page += ".TP\n.B \"kavrell " + roff(row.verb) + (row.syntax.empty() ? "" : " " + roff(row.syntax)) + "\"\n";
    if (const std::string does = toolVerbDescription(row.verb); !does.empty()) page += roff(does) + "\n";
    for (const std::string& name : otherNamesOf(row)) page += "Also named\n.BR " + roff(name) + " .\n";
    const auto options = toolVerbOptions(row);
    if (!options) {
      page += "Not available in this version.\n";
      continue;
    }
    // .RS indents the options below their verb; the .RE after the loop has the same condition, so
    // the indent is always undone before the next verb.
    if (!options->empty()) page += "Options:\n.RS\n";
    for (const ToolOptionSynopsis& option : *options) {
      page += ".TP\n.B \"" + roff(option.synopsis) + "\"\n" + roff(option.description) + "\n";
    }
    if (!options->empty()) page += ".RE\n";
    const std::string notes = toolVerbNotes(row.verb);
    // .nf keeps the notes' own line breaks and columns. The notes end with a newline, which puts
    // .fi at the start of a line, where roff obeys it.
    if (!notes.empty()) page += ".IP\n.nf\n" + roff(notes) + ".fi\n";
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
