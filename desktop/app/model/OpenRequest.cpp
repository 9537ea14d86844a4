/*
 * Reads command-line arguments into a request, carries it between processes as a binary property
 * list, and hands its paths to the delegate. fromArguments and encode serve the invoking side,
 * decode and deliver the receiving one. The sides treat bad input differently: wrong arguments
 * raise a usage error, while damaged bytes are logged and give no request. Both insist on absolute
 * paths, since the receiver's current folder need not be the sender's. Optional fields that were
 * not given are left out of the encoding and come back as not given.
 */
#include "desktop/app/model/OpenRequest.h"

#include <unistd.h>

#include <charconv>
#include <climits>
#include <filesystem>

#include "foundation/Logr.h"
#include "platform/PropertyList.h"

namespace kavrell {
namespace {

// Keys of the encoded dictionary.
constexpr const char* kPathsKey = "paths";
constexpr const char* kSearchKey = "stxt";
constexpr const char* kActionKey = "action";
constexpr const char* kItemsKey = "items";
constexpr const char* kLineKey = "line";
// Bounds each list by itself, so paths and items may each hold this many.
constexpr size_t kMaxStrings = 65536;

// A failure here raises a plain runtime_error, not the usage error, as the arguments are not to
// blame.
std::string currentFolder() {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::current_path(error);
  if (error) throw std::runtime_error("cannot read the current folder: " + error.message());
  return folder.string();
}

// Works on the text alone: nothing need exist on disk and links are not followed. Against
// "/home/a", "../b/" becomes "/home/b/" and then loses its slash, giving "/home/b"; the size check
// keeps "/" whole.
std::string absolutePath(const std::string& path, const std::string& folder) {
  if (path.empty()) throw OpenRequestUsageError();
  std::filesystem::path full(path);
  if (full.is_relative()) full = std::filesystem::path(folder) / full;
  std::string text = full.lexically_normal().string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::optional<int32_t> parseActionCode(const std::string& text) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // The number must fill the whole text: "-3" passes, while "12x" stops early and 2147483648 is
  // out of range.
  if (error != std::errc() || stop != end || text.empty()) return std::nullopt;
  return value;
}

// A damaged request: logged, and none answered.
std::optional<OpenRequest> damaged(const std::string& why) {
  Logr::log(kLogWarning, "Ignored a damaged open request: " + why);
  return std::nullopt;
}

// An absent list is valid and leaves out empty. On false, out may already hold some of the
// strings, so the caller has to discard it.
bool readStrings(const PlistValue& value, std::vector<std::string>& out) {
  if (value.isNone()) return true;
  const PlistArray* array = value.array();
  if (!array || array->size() > kMaxStrings) return false;
  for (const auto& item : *array) {
    const std::string* text = item.string();
    if (!text || text->empty() || text->front() != '/') return false;
    out.push_back(*text);
  }
  return true;
}

// An absent text leaves out unset, while an empty one is kept as a given but empty text.
bool readText(const PlistValue& value, std::optional<std::string>& out) {
  if (value.isNone()) return true;
  if (!value.string()) return false;
  out = *value.string();
  return true;
}

}  // namespace

OpenRequestUsageError::OpenRequestUsageError()
    : std::runtime_error(std::string("usage: ") + OpenRequest::kSynopsis) {}

OpenRequest OpenRequest::fromArguments(const std::vector<std::string>& arguments, const std::string& workingFolder) {
  const std::string folder = workingFolder.empty() ? currentFolder() : workingFolder;
  OpenRequest request;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Takes the argument after the option and moves i past it, so the loop does not read it again.
    // It is taken as it stands, even with a leading dash: "--action -3" gives -3.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= arguments.size()) throw OpenRequestUsageError();
      return arguments[++i];
    };
    if (argument == "--search") {
      request.searchText = value();
    } else if (argument == "--action") {
      request.actionCode = parseActionCode(value());
      if (!request.actionCode) throw OpenRequestUsageError();
    } else if (argument == "--item") {
      // Items belong to an action given before them.
      if (!request.actionCode) throw OpenRequestUsageError();
      request.items.push_back(absolutePath(value(), folder));
    } else if (argument == "--line") {
      request.lineText = value();
    } else if (!argument.empty() && argument[0] == '-') {
      // Catches a lone "-" too; a file whose name starts with a dash has to be given as "./-name".
      throw OpenRequestUsageError();
    } else {
      // An empty argument also lands here, and absolutePath refuses it. With folder "/w",
      // "--action 5 --item a b" gives action 5, item "/w/a" and path "/w/b".
      request.paths.push_back(absolutePath(argument, folder));
    }
  }
  return request;
}

PlistData OpenRequest::encode() const {
  PlistDictionary dictionary;
  dictionary[kPathsKey] = PlistArray(paths.begin(), paths.end());
  if (searchText) dictionary[kSearchKey] = *searchText;
  if (actionCode) dictionary[kActionKey] = int64_t(*actionCode);
  if (!items.empty()) dictionary[kItemsKey] = PlistArray(items.begin(), items.end());
  if (lineText) dictionary[kLineKey] = *lineText;
  return dataFromPropertyList(dictionary, PropertyListFormat::Binary);
}

std::optional<OpenRequest> OpenRequest::decode(const PlistData& bytes) {
  // Checked before parsing, so an oversized request costs no parsing work.
  if (bytes.size() > kMaxEncodedSize) return damaged("too large");
  if (!isBinaryPropertyList(bytes)) return damaged("no binary property list");
  PlistValue value;
  try {
    value = propertyListFromData(bytes);
  } catch (const std::exception& e) {
    return damaged(e.what());
  }
  const PlistDictionary* dictionary = value.dictionary();
  if (!dictionary) return damaged("no dictionary");
  OpenRequest request;
  auto field = [&](const char* key) -> const PlistValue& { return value[key]; };
  // A failure here may leave request half filled; returning damaged() drops it.
  if (!readStrings(field(kPathsKey), request.paths) || !readStrings(field(kItemsKey), request.items))
    return damaged("paths are not absolute texts");
  if (!readText(field(kSearchKey), request.searchText) || !readText(field(kLineKey), request.lineText))
    return damaged("texts of another kind");
  const PlistValue& action = field(kActionKey);
  if (!action.isNone()) {
    const bool whole = action.kind() == PlistValue::Kind::Integer || action.kind() == PlistValue::Kind::Unsigned;
    // The fallback INT64_MIN lies below the 32-bit range, so a value that yields no integer fails
    // the next check instead of passing as some action. The kind is tested as well, so a number of
    // another kind is refused.
    const int64_t code = action.intValue(INT64_MIN);
    if (!whole || code < INT32_MIN || code > INT32_MAX)
      return damaged("action is no 32-bit number");
    request.actionCode = int32_t(code);
  }
  return request;
}

ClientDelegate::OpenParameters OpenRequest::parameters() const {
  // Filled by position, so this order has to follow the members of OpenParameters.
  return {searchText, actionCode, items, lineText};
}

// Every path gets the same parameters, in the order given. With no paths the delegate is not
// called, whatever else the request holds.
void OpenRequest::deliver(ClientDelegate& delegate) const {
  const ClientDelegate::OpenParameters open = parameters();
  for (const auto& path : paths) delegate.handleOpen(path, open);
}

}  // namespace kavrell
