/*
 * Turns the exception of a failed or stopped command into the alert to show for it. A selection
 * function reads a detail, flag or name from the exception, looks up a fixed template by that key,
 * and wraps it together with a context dictionary made from the same exception. The placeholders
 * in the template are filled from that context each time message() or informativeText() is called.
 * The file, stack and cancel selections return null when no row fits, while AlertInfoForAnyCommand
 * falls back to a generic alert. A null exception pointer is treated as a programming error and
 * raises an assertion.
 */
#include "foundation/AlertInfo.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "foundation/CommandNames.h"
#include "foundation/KLException.h"

namespace kavrell {

namespace {

// Rows are filled by position: style, message, informative text, help tag or nullptr, then the
// action codes in order. Message, text and help tag are all C strings, so swapping two of them
// still compiles.
constexpr unsigned W = kAlertStyleWarning;
constexpr unsigned I = kAlertStyleInformational;
constexpr unsigned C = kAlertStyleCritical;

// Texts shared by several rows.
constexpr const char* kNoAccessMessage = "{Command} could not access archive";
// Used by both noaccess and accessDenied, so the user reads the same words whether the cause was
// named by ".Explain" or found from a system error code. A change here changes both alerts.
constexpr const char* kNoAccessText =
    "{Command} did not have permission to access the archive. The archive might belong to another user or is "
    "locked.";
constexpr const char* kAccessFailureText =
    "An I/O error was encountered while reading or writing the archive. This could indicate a hard drive failure, "
    "or the drive or volume was disconnected.";
constexpr const char* kTooNewMessage = "Archive format is too new";
constexpr const char* kMissingKeyText =
    "The archive's encryption key file is missing or malformed. Fix this by importing the archive's backup "
    "encryption key file.";
// Shared by the recall and restore rows, which differ in nothing but their key.
constexpr const char* kNotRecalledText = "Some items were not recalled.";
constexpr const char* kUnchangedKeyText = "No archive data was modified.";

// Archive commands, by ".Explain".
const AlertTemplate diskfull{C, "{Command} ran out of disk space",
                             "There was insufficient free disk space to finish. Free additional space by deleting "
                             "unnecessary files, or make the archive smaller by compacting, increasing compression, "
                             "or merging layers.",
                             nullptr, {1, 5, 0}};
const AlertTemplate stackfull{C, "{Command} ran out of space",
                              "There was insufficient space to finish. Delete unnecessary files on the cloud drive "
                              "to make more room, get more cloud storage, or reduce the stack by deleting or "
                              "replacing layers.",
                              nullptr, {1, 5, 0}};
const AlertTemplate recallfull{C, "{Command} ran out of disk space",
                               "There was not enough free disk space to finish recalling the items. Some items were "
                               "not successfully recalled. Free some disk space by deleting any unnecessary files "
                               "and try again.",
                               nullptr, {1, 5, 0}};
const AlertTemplate softsize{C, "Archive exceeds maximum size",
                             "The archive has reached its maximum size. Compact the archive, and possibly merge or "
                             "delete layers, to make the archive smaller.",
                             nullptr, {1, 0, 0}};
// The one row with the informational style: the command did its work and found nothing to add.
const AlertTemplate nullcapture{I, "Nothing Captured", "There was nothing new to add to the archive.", nullptr,
                                {1, 0, 0}};
const AlertTemplate iffycapture{W, "{Command} encountered problems",
                                "One or more problems were encountered during the capture. See 'Capture issues'.",
                                "captureissues", {1, 5, 0}};
const AlertTemplate iffyrecall{W, "{Command} encountered problems",
                               "One or more problems were encountered while recalling the items.", nullptr,
                               {1, 5, 0}};
const AlertTemplate iffyopen{W, "{Command} could not open some items", "Some recalled items could not be opened.",
                             nullptr, {1, 5, 0}};
const AlertTemplate noblessAPFS{W, "{Command} could not bless the volume",
                                "Some versions of macOS cannot make a restored APFS volume bootable. Run the macOS "
                                "Installer and reinstall macOS on the restored volume.",
                                "blessapfs", {1, 0, 0}};
const AlertTemplate itemsoverlap{W, "Item layers overlap",
                                 "The items being combined have overlapping captures. The last capture of the first "
                                 "item must have happened before to the earliest capture of the second item.",
                                 "combineitems", {1, 0, 0}};
const AlertTemplate nosessions{W, "No free session IDs (internal)",
                               "Combining these items require a layer to be split, and there are no usable layer "
                               "identifiers available. Merge the layer with a subsequent layer and try again.",
                               "combineitems", {1, 0, 0}};
const AlertTemplate prohibaccess{W, "Access Prohibited",
                                 "Access to an item was denied. You may need to grant access to your private data "
                                 "(use the Capture Assistant).",
                                 "assistfda", {1, 0, 0}};

// Stack commands, by ".Explain".
const AlertTemplate slicereq{W, "Layers Required", "The set of layers to transfer was empty.", nullptr, {1, 0, 0}};
const AlertTemplate stackver{W, "Incompatible Stack",
                             "The version of the stack is incompatible with this version of Kavrell.", nullptr,
                             {1, 0, 0}};
const AlertTemplate stackid{W, "Wrong Stack Identifier",
                            "This is not the stack you are looking for; The stack identifier does not match the "
                            "stack configuration in the archive. Try reconnecting the stack.",
                            "trblstackdef", {1, 0, 0}};
const AlertTemplate stackrep{W, "Stack Ownership",
                             "The stack belongs to a different archive. You should probably disconnect the stack "
                             "from this archive.",
                             "trblstackwrongid", {1, 0, 0}};
const AlertTemplate nostack{W, "Stack Not Defined",
                            "This stack is not defined in the archive. Start by editing the action's stack. If the "
                            "stack container still exists, it may need to be reconnected.",
                            "trblstackdef", {1, 0, 0}};
const AlertTemplate stacknak{W, "Stack Disconnected",
                             "The stack container appears to be missing (or is incomplete). If the stack container "
                             "still exists, try reconnecting it. Otherwise, the container may need to be recreated.",
                             "trblstackdis", {1, 0, 0}};
const AlertTemplate datatimeout{W, "Stack Transfer Timeout",
                                "Data transfer to/from the stack container service is too slow or is unreliable. "
                                "Address your network's performance or consider increasing the timeouts in advanced "
                                "settings.",
                                "trblstacktimeout", {1, 0, 0}};

// Stopped commands, by ".Command".
const AlertTemplate capture{W, "Capture Stopped",
                            "The layer created by this capture was not finished and may be missing items. Use "
                            "caution when recalling items in this layer.",
                            nullptr, {1, 0, 0}};
// The ".Command" detail does two jobs for this row: its raw value selects the row, and its
// readable form replaces {Command} in the title.
const AlertTemplate recall{W, "{Command} Stopped", kNotRecalledText, nullptr, {1, 0, 0}};
const AlertTemplate restore{W, "{Command} Stopped", kNotRecalledText, nullptr, {1, 0, 0}};
const AlertTemplate merge{W, "Merge Stopped", "No layers were merged. The archive was not changed.", nullptr,
                          {1, 0, 0}};
const AlertTemplate combine{W, "Combine Stopped", "No items were combined. The archive was not changed.", nullptr,
                            {1, 0, 0}};
// Listed under the key "delete", which is a C++ keyword and so cannot name the variable. The
// "erase" row is about items, this one about layers.
const AlertTemplate deleteLayers{W, "Delete Layers Stopped", "No layers were deleted. The archive was not changed.",
                                 nullptr, {1, 0, 0}};
const AlertTemplate erase{W, "Delete Items Stopped", "No items were deleted. The archive was not changed.", nullptr,
                          {1, 0, 0}};
const AlertTemplate deleteslice{W, "Delete Slices Stopped", "Some slices may have been deleted.", nullptr,
                                {1, 0, 0}};
const AlertTemplate compact{W, "Compact Stopped", "Archive size was not changed.", nullptr, {1, 0, 0}};
const AlertTemplate verify{W, "Verify Stopped",
                           "No problems were found up to the point that the verify was stopped.", nullptr, {1, 0, 0}};
const AlertTemplate auditstack{W, "Audit Stopped",
                               "No problems were found up to the point that the audit was stopped.", nullptr,
                               {1, 0, 0}};
const AlertTemplate encrypt{W, "Encrypt/Decrypt Stopped", kUnchangedKeyText, nullptr, {1, 0, 0}};
const AlertTemplate correction{W, "Data Inflation Stopped", kUnchangedKeyText, nullptr, {1, 0, 0}};
const AlertTemplate reindex{W, "Reindex Stopped", "The archive will need to be reindexed before it can be used.",
                            "trblrepair", {1, 0, 0}};
const AlertTemplate repair{W, "Repair Stopped",
                           "The archive was not repaired. If the contents were being recovered to a new archive, "
                           "that archive is incomplete.",
                           "repair", {1, 0, 0}};
const AlertTemplate cascade{W, "Cascade Stopped",
                            "A slice was partially transferred. The next cascade will resume from there.", nullptr,
                            {1, 0, 0}};

// Any command, by ".Explain".
const AlertTemplate norep{C, "{Command} could not find archive",
                          "The archive is offline or has been moved. Make the archive available or update the "
                          "location of the archive in the action.",
                          "trblnoarchive", {2, 0, 0}};
const AlertTemplate noaccess{C, kNoAccessMessage, kNoAccessText, "trblusearchive", {1, 0, 0}};
const AlertTemplate datawrio{C, "{Command} failed",
                             "A storage or disk error occurred while writing to the archive data. This could "
                             "indicate a hard drive failure, or the drive or volume was disconnected. The archive may "
                             "need to be repaired.",
                             "trblioerr", {2, 4, 5}};
const AlertTemplate smartfail{C, "Archive volume unreliable",
                              "The device containing the archive has failed its S.M.A.R.T. test. The device "
                              "reliability is suspect and is likely fail in the immediate future. Take action to "
                              "preserve the archive and replace the device.",
                              "smart", {2, 0, 0}};
const AlertTemplate disconnect{C, "Lost connection with process",
                               "The process may have quit abnormally or may still be running.", "trblipc", {2, 0, 0}};
// {Expected} has no default in contextDictionaryFromException, so the exception has to carry an
// "Expected" detail. Without one the placeholder stays in the text as written.
const AlertTemplate readfuture{C, kTooNewMessage,
                               "This archive contains data structures that this version cannot interpret. To read "
                               "this archive, upgrade the application to version {Expected} or later.",
                               nullptr, {2, 5, 0}};
const AlertTemplate writefuture{C, kTooNewMessage,
                                "This archive cannot be modified with this version of Kavrell. To use this archive, "
                                "upgrade the application to version {Expected} or later.",
                                nullptr, {2, 5, 0}};
const AlertTemplate nokey{C, "Cannot access encrypted archive",
                          "The archive data appears to be encrypted, but there is no encryption key installed.",
                          "encryption", {2, 5, 0}};
const AlertTemplate missingkey{C, "Missing encryption key", kMissingKeyText, "encryption", {2, 7, 5}};
// Has the same title as missingkey, but its advice also offers recovering the key and its action
// codes differ. Code that throws picks between the two by the ".Explain" key, here
// "missingkey-recover".
const AlertTemplate missingkeyRecover{C, "Missing encryption key",
                                      "The archive's encryption key file is missing or malformed. Recover the "
                                      "archive's encryption key or import its backup key file.",
                                      "encryption", {2, 6, 7}};
const AlertTemplate badpass{C, "Invalid password", "The password is incorrect.", "encryption", {2, 5, 0}};
const AlertTemplate needpass{C, "Password Required", "A password is required to access this archive.", "encryption",
                             {2, 0, 0}};
const AlertTemplate nokeychain{C, "Password not available", "The password could not be retrieved from the keychain.",
                               "encryption", {2, 5, 0}};
const AlertTemplate dblrootfix{C, "Rectified direcory paths",
                               "While updating to version 3, malormed directory paths were detected and corrected. "
                               "Reindex the archive to complete the conversion; this should happen automatically.",
                               nullptr, {2, 0, 0}};
const AlertTemplate needsv3{C, "Archive requires upgrading",
                            "This command requires that the archive be first updated to version 3. A capture, or "
                            "almost any action that modifies the archive, will perform this upgrade automatically.",
                            nullptr, {3, 2, 0}};

// "Data" exceptions, by system error code.
const AlertTemplate accessFailure{C, "Archive access failure", kAccessFailureText, "trblioerr", {4, 2, 0}};
// Repeats the noaccess row for exceptions that carry an error code instead of an explanation. Keep
// the two in step, or the same failure will offer different help depending on how it was reported.
const AlertTemplate accessDenied{C, kNoAccessMessage, kNoAccessText, "trblusearchive", {1, 0, 0}};

// By exception name.
const AlertTemplate dataName{C, "{Command} failed",
                             "A data integrity problem in the archive was encountered. Consider reindexing or "
                             "repairing the archive.",
                             "trblrepair", {2, 5, 4}};
const AlertTemplate ioName{C, "{Command} failed", "A network or disk error was encountered.", "trblioerr", {2, 5, 0}};
// A name, item or value the user gave that the command cannot use: the user's to mend.
const AlertTemplate syntaxName{C, "{Command} failed",
                               "The command was given something it cannot use: {ExceptionReason}. Check the items "
                               "and values given (kavrell help <command> shows the syntax).",
                               nullptr, {2, 0, 0}};
const AlertTemplate memoryName{C, "{Command} ran out of memory",
                               "The requested action exceeds the memory capacity of this system.", nullptr, {2, 0, 0}};

// Callers use the checked pointer straight after the check, which relies on this never returning.
// The file and line recorded are those of this helper, so the function name passed in is what
// tells the callers apart. The condition goes through "%s" so that a percent sign in it is not
// read as a format.
[[noreturn]] void alertAssert(const char* function, const char* condition) {
  KLThrowAssert(function, nullptr, __FILE__, __LINE__, "%s", condition);
}

// Null when the detail is absent, which FindAlertTemplate takes as "no match", so callers pass the
// result on unchecked. The caller does not own the string and should use it while the exception is
// still alive.
const std::string* stringDetail(const KLException& e, const char* key) {
  auto it = e.details().find(key);
  return it == e.details().end() ? nullptr : it->second.string();
}

// The text of a numeric (or text) detail, as a list key.
std::optional<std::string> detailText(const KLException& e, const char* key) {
  auto it = e.details().find(key);
  // A detail that is present but None counts as absent, so no list is searched for the text of an
  // empty value.
  if (it == e.details().end() || it->second.isNone()) return std::nullopt;
  return it->second.description();
}

// Lets a null alert through, so the selections can wrap a lookup that may have failed without
// testing it first. The context is built here, from a copy of the exception's details, before the
// exception goes away.
std::shared_ptr<ContextualAlertInfo> withContext(std::shared_ptr<ContextualAlertInfo> info, const std::exception& e) {
  if (info) info->setContextUsingException(e);
  return info;
}

// The shared path of the file and stack selections, which differ in their list. Null comes back in
// two cases: the exception is not a KLException and so has no details to read, or its ".Explain"
// is missing or not in the list. With ".Explain" set to "diskfull", the file list gives an alert
// and the stack list gives null. function names the public caller for the assertion.
std::shared_ptr<ContextualAlertInfo> explainedAlert(const AlertTemplateEntry* list, const std::exception* e,
                                                    const char* function) {
  if (!e) alertAssert(function, "whatHappened!=nil");
  auto kl = asKLException(*e);
  if (!kl) return nullptr;
  return withContext(ContextualAlertInfo::withTemplateIn(list, stringDetail(*kl, ".Explain")), *e);
}

std::string exceptionClassName(const std::exception& e) {
  // typeid on a reference to a polymorphic type gives the class actually thrown, not
  // std::exception.
  const char* mangled = typeid(e).name();
  int status = 0;
  // Turns a name such as "St13runtime_error" into "std::runtime_error". The buffer is allocated
  // with malloc, hence the free() below, which also accepts the null returned on failure. The
  // mangled name is used when demangling fails.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  free(demangled);
  return name;
}

}  // namespace

// Each list must end with the {nullptr, nullptr} row. FindAlertTemplate has no length to go by and
// stops at the null key, so new rows go before it. Were a key listed twice, the first row would
// win.
const AlertTemplateEntry kFileCommandAlerts[] = {
    {"diskfull", &diskfull},       {"stackfull", &stackfull},       {"recallfull", &recallfull},
    {"softsize", &softsize},       {"nullcapture", &nullcapture},   {"iffycapture", &iffycapture},
    {"iffyrecall", &iffyrecall},   {"iffyopen", &iffyopen},         {"noblessAPFS", &noblessAPFS},
    {"itemsoverlap", &itemsoverlap}, {"nosessions", &nosessions},   {"prohibaccess", &prohibaccess},
    {nullptr, nullptr}};

const AlertTemplateEntry kStackCommandAlerts[] = {
    {"slicereq", &slicereq}, {"stackver", &stackver}, {"stackid", &stackid},         {"stackrep", &stackrep},
    {"nostack", &nostack},   {"stacknak", &stacknak}, {"datatimeout", &datatimeout}, {nullptr, nullptr}};

// Keys are the raw command names as they stand in the ".Command" detail, not the readable names
// shown to the user. A command missing from this list gets no alert from
// AlertInfoForCanceledCommand.
const AlertTemplateEntry kCanceledCommandAlerts[] = {
    {"capture", &capture},       {"recall", &recall},         {"restore", &restore},       {"merge", &merge},
    {"combine", &combine},       {"delete", &deleteLayers},   {"erase", &erase},           {"deleteslice", &deleteslice},
    {"compact", &compact},       {"verify", &verify},         {"auditstack", &auditstack}, {"encrypt", &encrypt},
    {"correction", &correction}, {"reindex", &reindex},       {"repair", &repair},         {"cascade", &cascade},
    {nullptr, nullptr}};

// Searched before anything else in anyCommandTemplate, so a key listed here overrides what the
// exception's error codes, flags or name would have chosen.
const AlertTemplateEntry kAnyCommandAlerts[] = {
    {"norep", &norep},
    {"noaccess", &noaccess},
    {"datawrio", &datawrio},
    {"smartfail", &smartfail},
    {"disconnect", &disconnect},
    {"readfuture", &readfuture},
    {"writefuture", &writefuture},
    {"nokey", &nokey},
    {"missingkey", &missingkey},
    {"missingkey-recover", &missingkeyRecover},
    {"badpass", &badpass},
    {"needpass", &needpass},
    {"nokeychain", &nokeychain},
    {"dblrootfix", &dblrootfix},
    {"needsv3", &needsv3},
    {nullptr, nullptr}};

// Keys are error codes as text, because detailText turns the detail into a string before the
// search. They must match that string exactly: "5" is found, "05" would not be. The same two
// templates serve both code lists.
const AlertTemplateEntry kPOSIXErrAlerts[] = {{"5", &accessFailure}, {"13", &accessDenied}, {nullptr, nullptr}};
const AlertTemplateEntry kOSErrAlerts[] = {{"-36", &accessFailure}, {"-5000", &accessDenied}, {nullptr, nullptr}};
// Keys here are exception names, compared with the whole name. This is the last list tried before
// the generic alert.
const AlertTemplateEntry kExceptionNameAlerts[] = {
    {"Data", &dataName}, {"IO", &ioName}, {"Memory", &memoryName}, {"Syntax", &syntaxName}, {nullptr, nullptr}};

// This template and the next two are in no list: anyCommandTemplate picks them by the flags
// ".SliceBad", ".DataBad" and ".IndexBad".
const AlertTemplate kSliceBadAlert{C, "{Command} failed",
                                   "The stack data is damaged or inconsistent. Slices may need to be replaced or "
                                   "deleted.",
                                   "trblstack", {4, 2, 0}};
const AlertTemplate kDataBadAlert{C, "{Command} failed",
                                  "The archive data is damaged or incomplete. Use the Repair command to recover the "
                                  "valid information in the archive.",
                                  "trblrepair", {4, 2, 0}};
const AlertTemplate kIndexBadAlert{C, "{Command} failed",
                                   "The index of the archive is incorrect and needs to be recreated.", "trblrepair",
                                   {3, 2, 0}};
// The answer when nothing more exact fits, including for exceptions that are not KLExceptions. Its
// text uses {Command} alone, which the context is certain to hold.
const AlertTemplate kGenericAlert{C, "{Command} failed",
                                  "An internal program error occurred. Please report this problem to the developer.",
                                  nullptr, {2, 5, 0}};

// A plain walk through the list, comparing whole keys with case. A null list is a programming
// error and asserts, while a null key is ordinary input, meaning the exception had no such detail,
// and gives null just as an unknown key does.
const AlertTemplate* FindAlertTemplate(const AlertTemplateEntry* alertList, const std::string* key) {
  if (!alertList) alertAssert("FindAlertTemplate", "alertList!=NULL");
  if (!key) return nullptr;
  for (const AlertTemplateEntry* entry = alertList; entry->key; ++entry)
    if (*key == entry->key) return entry->info;
  return nullptr;
}

// AlertInfo: the base answers that something is wrong with the alert classes themselves.

unsigned AlertInfo::alertStyle() const { return kAlertStyleWarning; }
std::string AlertInfo::message() const { return "Internal Alert error"; }
std::string AlertInfo::informativeText() const {
  return "Something is seriously wrong with the alert system classes in this application. Please chew out the "
         "developer.";
}
std::optional<std::string> AlertInfo::helpTag() const { return std::nullopt; }

std::optional<std::string> CannedAlertInfo::helpTag() const {
  // A std::string cannot be built from a null pointer, so a row without a help tag has to become
  // nullopt here.
  if (!info_->helpTag) return std::nullopt;
  return std::string(info_->helpTag);
}

std::vector<uint32_t> CannedAlertInfo::actionCodes() const {
  std::vector<uint32_t> codes;
  // Unused places in the row are skipped and the others keep their order, so callers get between
  // zero and three codes for the rows in this file.
  for (uint32_t code : info_->actions)
    if (code != kAlertActionNone) codes.push_back(code);
  return codes;
}

// ContextualAlertInfo

std::shared_ptr<ContextualAlertInfo> ContextualAlertInfo::withTemplate(const AlertTemplate* info) {
  // Null in, null out: a failed lookup travels through here and reaches the caller as a null
  // alert.
  return info ? std::make_shared<ContextualAlertInfo>(*info) : nullptr;
}

std::shared_ptr<ContextualAlertInfo> ContextualAlertInfo::withTemplateIn(const AlertTemplateEntry* alertList,
                                                                         const std::string* key) {
  return withTemplate(FindAlertTemplate(alertList, key));
}

// Replaces the whole context instead of merging, so values from an earlier call are gone. Returns
// the object itself so that calls can be chained.
ContextualAlertInfo& ContextualAlertInfo::setContext(PlistDictionary context) {
  infoContext_ = std::move(context);
  return *this;
}

ContextualAlertInfo& ContextualAlertInfo::setContextUsingException(const std::exception& e) {
  return setContext(contextDictionaryFromException(e));
}

// Filled in anew on each call, so the context has to be set before the text is read. Placeholders
// that have no key in the context at that moment stay in the text as written.
std::string ContextualAlertInfo::message() const {
  return sStringReplacingContextPlaceholdersFromDictionary(info().message, &infoContext_);
}

std::string ContextualAlertInfo::informativeText() const {
  return sStringReplacingContextPlaceholdersFromDictionary(info().informativeText, &infoContext_);
}

// Starts from a copy of the exception's details, which makes any detail usable as a placeholder
// under its own key. Other exceptions start from an empty dictionary and get their class name and
// what() text instead. The result holds at least Command, ExceptionName, ExceptionReason and
// OSErr.
PlistDictionary ContextualAlertInfo::contextDictionaryFromException(const std::exception& e) {
  auto kl = asKLException(e);
  PlistDictionary context = kl ? kl->details() : PlistDictionary{};
  // The raw name stays under ".Command", while the readable name goes under "Command" and replaces
  // a detail of that name. This has to come before the default below, which fills "Command" when
  // it is still absent.
  if (auto command = context.find(".Command"); command != context.end() && !command->second.isNone())
    context["Command"] = CommandNames::humanReadableNameForCommandName(command->second.stringValue(
        command->second.description()));
  // These two are set without a check, so they overwrite details that happen to use the same keys.
  context["ExceptionName"] = kl ? kl->name() : exceptionClassName(e);
  context["ExceptionReason"] = kl ? kl->reason() : std::string(e.what());
  if (!context.count("Command")) context["Command"] = CommandNames::kUnknownCommandName;
  // A default, so that a text using {OSErr} reads "none" when the exception carried no such code.
  if (!context.count("OSErr")) context["OSErr"] = "none";
  return context;
}

// Replaces each {key} of the context by the description of its value. With Command set to
// "Capture", the 9 characters of "{Command}" at position 0 of "{Command} failed" give "Capture
// failed". A null text asserts, and a null context returns the text unchanged.
std::string sStringReplacingContextPlaceholdersFromDictionary(const char* text, const PlistDictionary* context) {
  if (!text) alertAssert("sStringReplacingContextPlaceholdersFromDictionary", "message!=nil");
  std::string result = text;
  if (!context || result.find_first_of("{}") == std::string::npos) return result;
  for (const auto& [key, value] : *context) {
    // The braces are part of what is searched for, so the key "Command" cannot match inside
    // "{.Command}".
    std::string placeholder = "{" + key + "}";
    auto at = result.find(placeholder);
    // One replacement is made per key, at its first place in the text. The templates here use a
    // given placeholder at most once in each text, and new ones should keep to that.
    if (at != std::string::npos) result.replace(at, placeholder.size(), value.description());
  }
  return result;
}

// Selection

std::shared_ptr<ContextualAlertInfo> AlertInfoForFileException(const std::exception* whatHappened) {
  return explainedAlert(kFileCommandAlerts, whatHappened, "AlertInfoForFileException");
}

std::shared_ptr<ContextualAlertInfo> AlertInfoForStackException(const std::exception* whatHappened) {
  return explainedAlert(kStackCommandAlerts, whatHappened, "AlertInfoForStackException");
}

// Answers for exceptions named KLException::Cancel and returns null for others, so a real failure
// is never reported as a stop. The row comes from ".Command" and not ".Explain": "merge" gives
// "Merge Stopped".
std::shared_ptr<ContextualAlertInfo> AlertInfoForCanceledCommand(const std::exception* cancelException) {
  if (!cancelException) alertAssert("AlertInfoForCanceledCommand", "cancelException!=nil");
  auto kl = asKLException(*cancelException);
  if (!kl || kl->name() != KLException::Cancel) return nullptr;
  return withContext(ContextualAlertInfo::withTemplateIn(kCanceledCommandAlerts, stringDetail(*kl, ".Command")),
                     *cancelException);
}

namespace {

// Goes from the most exact evidence to the least: the explained key, then system error codes for
// Data exceptions, then damage flags, then the exception's name. The order decides when several
// apply. A Data exception whose POSIXErr reads "5" and which also has ".DataBad" gets the access
// failure alert; with a code in neither list it goes on to the damage alert. It never returns
// null.
const AlertTemplate* anyCommandTemplate(const KLException& x) {
  if (auto info = FindAlertTemplate(kAnyCommandAlerts, stringDetail(x, ".Explain"))) return info;
  if (x.name() == KLException::Data) {
    auto posix = detailText(x, "POSIXErr");
    // A code that is absent becomes a null key, which finds nothing, so the search moves on to
    // OSErr. The optional is a named local because the lookup takes a pointer to its string.
    if (auto info = FindAlertTemplate(kPOSIXErrAlerts, posix ? &*posix : nullptr)) return info;
    auto osErr = detailText(x, "OSErr");
    if (auto info = FindAlertTemplate(kOSErrAlerts, osErr ? &*osErr : nullptr)) return info;
  }
  // The flags are tested whatever the exception's name is. If several are set, slice damage wins
  // over archive data damage, and that over a bad index.
  if (x.hasFlag(".SliceBad")) return &kSliceBadAlert;
  if (x.hasFlag(".DataBad")) return &kDataBadAlert;
  if (x.hasFlag(".IndexBad")) return &kIndexBadAlert;
  if (auto info = FindAlertTemplate(kExceptionNameAlerts, &x.name())) return info;
  return &kGenericAlert;
}

}  // namespace

std::shared_ptr<ContextualAlertInfo> AlertInfoForAnyCommand(const std::exception* whatHappened) {
  if (!whatHappened) alertAssert("AlertInfoForAnyCommand", "whatHappened!=nil");
  auto kl = asKLException(*whatHappened);
  // Both branches give a template, so the alert returned here is never null, unlike those of the
  // other selections. An exception that is not a KLException has no details, flags or name to
  // search by and goes straight to the generic alert.
  const AlertTemplate* info = kl ? anyCommandTemplate(*kl) : &kGenericAlert;
  return withContext(ContextualAlertInfo::withTemplate(info), *whatHappened);
}

}  // namespace kavrell
