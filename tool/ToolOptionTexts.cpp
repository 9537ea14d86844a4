#include "tool/ToolOptionTexts.h"

#include <map>

namespace kavrell {

namespace {

// By long name; "verb/name" where a verb gives the option a meaning of its own.
const std::map<std::string, std::string>& optionDescriptions() {
  static const std::map<std::string, std::string> texts = {
      {"layers", "the layers to work on: 2-5, first:last, today3d:, now1h: or all (see ITEMS AND LAYERS)"},
      {"password", "the archive's password; - reads it from standard input (without echo on a terminal)"},
      {"keyfile", "the archive's key file at this path instead of the one in the user's Keys folder"},
      {"break-lock", "open the archive although another process's lock on it seems stale"},
      {"itemlist", "read the items from this file, one a line; - reads standard input"},
      {"logfile", "write this run's log to the file (or to stdout or stderr) instead of the log file"},
      {"quiet", "do not attach the command to the activity monitor"},
      {"unquiet", "cancel an earlier --quiet"},
      {"monitor", "keep a status line on the terminal while the command runs, and end with a summary line"},
      {"async", "start the command in its engine and return at once, without waiting for its end"},
      {"title", "the description the command shows in its status"},
      {"prolog", "a script run before the command"},
      {"epilog", "a script run after the command"},
      {"scriptUI", "the --prolog and --epilog scripts need the user's session"},
      {"perilous", "log failures the command could step over and go on (for rescuing what reads)"},
      {"repair/perilous", "refused: repair never steps over failures"},
      {"deep", "examine every folder instead of asking the file-system history what changed"},
      {"nodedup", "store new data without looking for it in the archive (a later pass de-duplicates)"},
      {"nosnapshots", "read the live volume instead of a snapshot of it"},
      {"verify", "read the new records back and check them after the command"},
      {"tovolume", "restore a whole volume item onto the volume mounted at this path"},
      {"deleted", "include items that the picked layers record as deleted"},
      {"disregard-ownership", "leave the destination volume's ownership setting as it is"},
      {"restore-ownership", "give the destination volume the ownership setting it had when captured"},
      {"ratio", "error-correction codes at this ratio n:m (codes per data stripes)"},
      {"settings", "archive settings key=value,... (CaptureCompressionLevel, CorrectionCodeLevel, ...)"},
      {"minfree", "compact only when at least this fraction of the archive is free space"},
      {"passphrase", "the recovery passphrase; - reads it from standard input (without echo on a terminal)"},
      {"cutoff", "delete only snapshots taken before this time (a past time, or now)"},
      {"mountpoints", "also delete the empty mount folders that interrupted captures left"},
      {"quick", "stacks only: inspect the container (slices, their pairing and part files)"},
      {"struct", "stacks only: also compare the item records with the archive's (the default)"},
      {"full", "stacks only: also compare the file data with the archive's"},
      {"options", "repair keywords: lostfiles, incompletefiles and one of deflate, regenerate, correct "
                  "(in place) or nocorrect (with --recover); noautorepair skips the mending at the open"},
      {"strip", "with --recover: copy the records without their data"},
      {"recover", "copy every readable record into a new archive at this path instead of repairing in place"},
      {"stack", "work on this stack of the archive (its name or identifier)"},
      {"slices", "with --stack the slices of the stack to work on, otherwise the layers (as --layers)"},
      {"broad", "the slice selection meets the slice groups in broad matching"},
      {"narrow", "the slice selection meets the slice groups in narrow matching"},
      {"exact", "the slice selection must meet whole slice groups exactly"},
      {"restore", "transfer from the stack back into the archive"},
      {"force", "let through a transfer that is possible but not advised"},
      {"outfile", "write the output to this file instead of standard output"},
      {"enumsets", "print every member of the record sets"},
      {"columns", "the columns to print, by keyword (type, size, modified, name, ...)"},
      {"format", "the columns to print with their widths, by keyword"},
      {"style", "date, time and size styles: dateshort, timenone, sizek, ..."},
      {"depth", "list this many levels of folders below each item"},
      {"excluded", "include items the capture left out by exclusion"},
      {"dump/data", "the data file's records: flags or keywords (all, ...)"},
      {"dump/index", "the package index: flags or keywords"},
      {"dump/hash", "the hash table: flags or keywords"},
      {"dump/layers", "the layer index: flags or keywords"},
      {"dump/fill", "the free-space map: flags or keywords"},
      {"dump/names", "the name indexes: flags or keywords"},
      {"dump/slices", "the slices of the stack: flags or keywords"},
      {"dump/stack", "the stack's configuration and state (its name or identifier)"},
      {"xfile", "the cross-reference file to write (.klxref)"},
      {"allarchives", "exclude the item also from archives set to capture excluded items (IgnoreExcludedItems)"},
      {"recursive", "list the folders' contents too"},
      {"skipnormal", "leave out items with normal preferences"},
      {"germane", "also show the patterns of the folders above that reach each folder"},
      {"pattern", "an exclusion pattern of the folder (see the pattern syntax below)"},
      {"patternlist", "a file of exclusion patterns, one a line"},
      {"long", "show each action with all it has: archive, location, schedule, status, next run, warnings"},
      {"at", "run at this time instead of now: <n>[s|m|h|d|w] from now, or a date"},
  };
  return texts;
}

const char* const kPatternNotes =
    "Exclusion patterns (excluding -p/-l, and the file .kavrell_exclude_patterns.txt of a folder):\n"
    "  a path relative to the folder; \"//\" switches between literal names and glob patterns,\n"
    "  and a last pattern part /<depth>[:re|:glob] says how deep it reaches (+ for any depth).\n"
    "  *.part         the one item named \"*.part\" in the folder (a name, not a pattern)\n"
    "  //*.part       items matching *.part in the folder itself\n"
    "  //*.part/+     items matching *.part in the folder and at any depth below\n"
    "  //*.part/2     in the folder and up to two levels below\n"
    "  build//*.o     items matching *.o in the folder's subfolder build\n"
    "  //^tmp[0-9]+$/+:re  a regular expression, at any depth\n"
    "  The answer of excluding says what each pattern matches.\n";

const char* const kVerifyNotes =
    "With -s <stack> the stack is audited against the archive instead: --quick inspects its\n"
    "container, --struct (the default) also compares its item records, --full its data too.\n"
    "Without -s these options are refused: an archive is always verified whole.\n";

}  // namespace

std::string toolOptionDescription(const std::string& verb, const std::string& longName) {
  const auto& texts = optionDescriptions();
  auto found = texts.find(verb + "/" + longName);
  if (found == texts.end()) found = texts.find(longName);
  return found == texts.end() ? std::string() : found->second;
}

std::string toolVerbNotes(const std::string& verb) {
  if (verb == "captureprefs") return kPatternNotes;
  if (verb == "verify") return kVerifyNotes;
  return "";
}

}  // namespace kavrell
