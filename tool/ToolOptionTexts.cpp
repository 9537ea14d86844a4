/*
 * Holds the wording of the help: what each option does, what each verb does, and the longer notes
 * of two verbs. The texts sit in two maps built at first use and two constants, and three lookup
 * functions hand out copies, with an empty string for a name that has no text. toolVerbOptions
 * fetches the option texts for both kinds of help, the manual page adds the verb descriptions, and
 * both print the notes after the options. The texts are plain, since the manual page does its own
 * roff escaping.
 */
#include "tool/ToolOptionTexts.h"

#include <map>

namespace kavrell {

namespace {

// By long name; "verb/name" where a verb gives the option a meaning of its own.
const std::map<std::string, std::string>& optionDescriptions() {
  // A missing text does not stop the help, it only leaves the option without a description, so a
  // new option needs its entry here under the exact long name. Keep each text free of newlines:
  // the verb help prints it on the same line as the option. Of two entries with the same key only
  // one would survive, without notice. "layers" points to the manual section ITEMS AND LAYERS, and
  // "pattern" to the pattern syntax that the captureprefs notes print below the options.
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
      {"style", "date, time and size styles: dateshort, timenone, sizek, ...; datewhole prints whole dates "
                "(2026-12-17 20:26:03 +0000) for scripts"},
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
  // The map lives until the process ends, so callers may hold the reference and iterators into it.
  return texts;
}

// Keyed by the verb as the verb table spells it. The manual page prints these below the verb's
// syntax line; ToolVerbHelpText does not use them, so what a user must learn from --help belongs
// in the option texts or the notes.
const std::map<std::string, std::string>& verbDescriptions() {
  // Unlike the option texts these are whole sentences with a closing period, as they stand as a
  // paragraph of the page. Adjacent literals join without a separator, so each piece that
  // continues must end with its own space. Several texts name options (--recover, --ratio,
  // --cutoff, --at, -s) and must follow when an option is renamed or changes its effect.
  static const std::map<std::string, std::string> texts = {
      {"create", "Makes a new, empty archive (the folder it goes in must exist); with -p or -k its records and "
                 "names are encrypted."},
      {"capture", "Captures the named folders and files into the archive as a new layer; a later capture stores "
                  "only what changed since the one before."},
      {"recall", "Brings the named items, as the chosen layers hold them, into the existing folder <directory> "
                 "under their own names. Nothing there that the archive does not name is deleted: an item of the "
                 "same name is replaced, and each item replaced is named in the log and counted in the summary."},
      {"restore", "Writes the named items back to the places they were captured from. A folder restored in place "
                  "ends up holding exactly what the layers hold: what was made inside it since the capture is "
                  "removed."},
      {"merge", "Folds the chosen layers into one layer that holds the tree as the last of them left it; what only "
                "the older layers held goes."},
      {"compact", "Moves the archive's records down into the space that merge, uncapture and delete freed, and "
                  "gives that space back to the file system."},
      {"verify", "Reads the whole archive and checks its records, checksums, correction codes and indexes; with "
                 "-s <stack> it audits that stack against the archive instead. Neither changes anything."},
      {"delete", "Erases the named items from every layer of the archive; compact then gives their space back."},
      {"uncapture", "Deletes the last layers of the archive; with -s <stack>, the last slices of that stack instead "
                    "(the archive keeps its layers)."},
      {"recoverkey", "Writes the archive's key file again from the recovery passphrase kept inside the archive."},
      {"cascade", "Copies the archive's new layers into one of its stacks as a new slice; with --restore it brings "
                  "the stack's slices back into the archive."},
      {"inflate", "Adds error-correction codes to the archive (at the ratio of --ratio), so that damaged pages "
                  "can be mended from them."},
      {"deflate", "Removes the archive's error-correction codes."},
      {"list", "Lists the items of the chosen layers folder by folder in columns, or with the word layers the "
               "archive's layers."},
      {"reindex", "Rebuilds the archive's indexes from its data file."},
      {"repair", "Rebuilds a damaged archive from the records its data file still holds, in place or, with "
                 "--recover, into a new archive; what it cannot keep whole it names."},
      {"migrate", "migrate 3.0 <archive> upgrades the archive's format; migrate xchngid <archive> <archive> "
                  "exchanges the identifiers of two archives."},
      {"sweepsnapshots", "Removes the snapshots that interrupted captures left on the volumes of the named paths "
                         "(those taken before --cutoff), and with --mountpoints the snapshot mount folders left "
                         "behind. Needs administrator privileges."},
      {"dump", "Prints the archive's inner structures (records, indexes, data hash, layers, free-space map, name "
               "indexes, stacks), chosen by the dump options, for diagnosis."},
      {"xref", "Writes a cross-reference table of the archive's records to a file (.klxref)."},
      {"info", "Lists the scheduler's actions (info actions), or shows the named actions."},
      {"scheduler", "Holds every action's schedule until a time (hold <until>), or resumes the schedules "
                    "(resume)."},
      {"suspend", "Stops the named actions' schedules until they are unsuspended."},
      {"unsuspend", "Starts the named actions' schedules again."},
      {"run", "Runs the named actions now, or at the time of --at."},
      {"unrun", "Cancels a run of the named actions that run asked for and that has not started."},
      {"captureprefs", "Lists or sets the capture preferences of items: captured normally, excluded, changes "
                       "ignored for a while, scraped, and the exclusion patterns of folders (excluding)."},
      {"keys", "keys check lists the archive key files of the user's account and tells for each whether it "
               "still fits its archive."},
      {"version", "Prints the version of the program and of each of the system's components."},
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

// Repeats in one place what the "quick", "struct" and "full" option texts and the verify
// description say separately, including that --struct is the default; a change to one of them has
// to be made in the others too. Like the pattern notes it is broken into lines by hand and must
// end with a newline.
const char* const kVerifyNotes =
    "With -s <stack> the stack is audited against the archive instead: --quick inspects its\n"
    "container, --struct (the default) also compares its item records, --full its data too.\n"
    "Without -s these options are refused: an archive is always verified whole.\n";

}  // namespace

// Looks for the verb's own text first and falls back to the shared one. For repair and "perilous"
// the key "repair/perilous" is found, and the help says the option is refused; for another verb
// the first search misses and "perilous" gives the general text. For dump, "stack" finds
// "dump/stack" rather than the text about choosing a stack.
std::string toolOptionDescription(const std::string& verb, const std::string& longName) {
  const auto& texts = optionDescriptions();
  // The plain keys hold no slash, so a joined key cannot meet an entry meant for all verbs.
  auto found = texts.find(verb + "/" + longName);
  if (found == texts.end()) found = texts.find(longName);
  // Neither key found gives an empty text, for instance "data" with a verb other than dump, as
  // only "dump/data" exists. The verb help then prints the option alone, without padding.
  return found == texts.end() ? std::string() : found->second;
}

// The match is exact, with case and spelling as in the map. An unlisted verb gives an empty
// string, which the manual page tests for so that it does not put an empty line below the syntax.
std::string toolVerbDescription(const std::string& verb) {
  const auto& texts = verbDescriptions();
  auto found = texts.find(verb);
  return found == texts.end() ? std::string() : found->second;
}

// Ties the notes to their verbs by name. ToolVerbHelpText adds the result without any check, so it
// must be either empty or whole lines that end with a newline. Notes for a further verb need a
// constant above and a line here.
std::string toolVerbNotes(const std::string& verb) {
  if (verb == "captureprefs") return kPatternNotes;
  if (verb == "verify") return kVerifyNotes;
  // Empty means no notes: the verb help then ends with its options, and the manual page leaves out
  // the unfilled block altogether.
  return "";
}

}  // namespace kavrell
