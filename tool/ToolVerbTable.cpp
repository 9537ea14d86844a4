/*
 * Maps a typed verb to the constant row that describes it: the synopsis, the wrapper class to
 * build and the archive command, if any. The table is built once inside a function and handed out
 * by reference, and the lookup returns a pointer into that same storage. ToolWrapper keeps a
 * reference to its row and prints the verb and synopsis from it when an argument is invalid, so
 * rows must not move or go away.
 */
#include "tool/ToolVerbTable.h"

namespace kavrell {

const std::vector<ToolVerbProfile>& toolVerbTable() {
  // Built on the first call, which C++ makes safe across threads. Values are positional, so they
  // follow the field order of ToolVerbProfile; a row that stops after commandName gets hidden =
  // false. Verb and command name can cross: "delete" runs "erase", while "uncapture" runs
  // "delete".
  static const std::vector<ToolVerbProfile> table = {
      {"create", "<archive> [ --settings <values> ]", "CreateRepositoryCommandWrapper", "create"},
      {"capture", "<archive> <path> ...", "CaptureCommandWrapper", "capture"},
      {"recall", "<archive> <directory> <item> ...", "RecallCommandWrapper", "recall"},
      {"restore", "<archive> <item> ...", "RestoreCommandWrapper", "restore"},
      {"merge", "<archive> --layers <range>", "MergeCommandWrapper", "merge"},
      {"compact", "<archive> [ --minfree <fraction> ]", "CompactCommandWrapper", "compact"},
      {"verify", "<archive>", "VerifyCommandWrapper", "verify"},
      {"delete", "<archive> <item> ...", "DeleteItemCommandWrapper", "erase"},
      {"uncapture", "<archive> --layers <range> [ -s <stack> ]", "DeleteLayerCommandWrapper", "delete"},
      {"recoverkey", "<archive> --passphrase -|<phrase>", "EncryptCommandWrapper", "encrypt"},
      {"cascade", "<archive> [ --stack <stack> ]", "CascadeCommandWrapper", "cascade"},
      {"inflate", "<archive> [ --ratio <n>:<m> ]", "InflateCommandWrapper", "correction"},
      {"deflate", "<archive>", "DeflateCommandWrapper", "correction"},
      {"list", "<archive> [ <item> ... ]", "ListWrapper", "dump"},
      {"ls", "<archive> [ <item> ... ]", "ListWrapper", "dump", true},
      {"reindex", "<archive>", "ReindexCommandWrapper", "reindex"},
      {"repair", "<archive> [ --recover <archive> ]", "RepairCommandWrapper", "repair"},
      {"migrate", "3.0 <archive> | xchngid <archive> <archive>", "MigrateCommandWrapper", "migrate"},
      {"sweepsnapshots", "<path> ... [ --cutoff <time> ] [ --mountpoints ] | --mountpoints", "SnapshotUtilityWrapper",
       "install"},
      {"dump", "<archive> <dump options> [  --outfile <file> ]", "DumpDiagWrapper", "dump"},
      {"xref", "<archive> [ --xfile <file>.klxref ]", "XRefWrapper", "dump"},
      {"info", "actions | <action> ...", "InfoToolWrapper", std::nullopt},
      {"scheduler", "hold <until> | resume", "HoldWrapper", std::nullopt},
      {"suspend", "<action> ...", "ActionWrapper", std::nullopt},
      {"unsuspend", "<action> ...", "ActionWrapper", std::nullopt},
      {"run", "<action> ... [ --at <time> ]", "ActionWrapper", std::nullopt},
      {"unrun", "<action> ...", "ActionWrapper", std::nullopt},
      {"captureprefs", "list|normal|exclude|excluding <path> ... | ignore|scrape <duration> <path> ...", "PrefsWrapper",
       std::nullopt},
      {"keys", "check", "KeysWrapper", std::nullopt},
      {"version", "", "VersionWrapper", std::nullopt},
  };
  return table;
}

const ToolVerbProfile* toolVerbProfileNamed(const std::string& verb) {
  // Binding by reference matters: the address of a copied row would dangle after the return. The
  // comparison is case-sensitive, so "ls" finds its hidden row but "LS" yields null.
  for (const auto& row : toolVerbTable())
    if (row.verb == verb) return &row;
  return nullptr;
}

}  // namespace kavrell
