/*
 * Builds a placard page in two steps: builtInTemplate wraps a body chosen by name in a common head
 * and tail, and fill puts escaped values into its placeholders. The file name goes in first, then
 * the values in the order of their keys.
 */
#include "desktop/browser/model/ShowcasePlacards.h"

#include "foundation/HumanReadableString.h"

namespace kavrell {

namespace {

constexpr const char* kHead =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
    "<style>body{font-family:sans-serif;text-align:center;margin-top:20%;color:#444}"
    "h1{font-size:1.4em;word-wrap:break-word}</style></head><body>\n";
constexpr const char* kTail = "</body></html>\n";

void replaceFirst(std::string& text, const std::string& placeholder, const std::string& replacement) {
  const size_t at = text.find(placeholder);
  // A text without the placeholder stays as it is, so a caller may pass values its template does
  // not use.
  if (at != std::string::npos) text.replace(at, placeholder.size(), replacement);
}

}  // namespace

std::optional<std::string> ShowcasePlacards::builtInTemplate(const std::string& name) {
  std::string body;
  if (name == kContainer) {
    body = "<h1>{FILE}</h1>\n<p>{TYPE}</p>\n<p>Folders are not previewed.</p>\n";
  } else if (name == kContainerWithSize) {
    body = "<h1>{FILE}</h1>\n<p>{TYPE}, {SIZE}</p>\n<p>Folders are not previewed.</p>\n";
  } else if (name == kItemSize) {
    body = "<h1>{FILE}</h1>\n<p>This item is larger than {SIZE}, the largest item that is previewed.</p>\n";
  } else if (name == kCacheSize) {
    body = "<h1>{FILE}</h1>\n<p>The items chosen together take more than {SIZE}, the space set aside for "
           "previews.</p>\n";
  } else {
    return std::nullopt;
  }
  return kHead + body + kTail;
}

std::string ShowcasePlacards::escapedHTML(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  // One pass over the input keeps the entities' own ampersands from being escaped again: "a<b"
  // becomes "a&lt;b".
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      // A file named "{SIZE}" becomes "&#123;SIZE&#125;", which the later search for "{SIZE}" does
      // not find.
      case '{': escaped += "&#123;"; break;
      case '}': escaped += "&#125;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string ShowcasePlacards::fill(const std::string& text, const std::string& displayName,
                                   const std::map<std::string, PlacardValue>& values) {
  std::string filled = text;
  replaceFirst(filled, "{FILE}", escapedHTML(displayName));
  for (const auto& [key, value] : values) {
    // The cast would turn a negative count into a huge size; itemIsContainer picks the template
    // without "{SIZE}" for counts of 0 or less, so there the text is not shown.
    const std::string replacement = std::holds_alternative<std::string>(value)
                                        ? std::get<std::string>(value)
                                        : stringWithReadableSize(static_cast<uint64_t>(std::get<int64_t>(value)));
    replaceFirst(filled, "{" + key + "}", escapedHTML(replacement));
  }
  return filled;
}

}  // namespace kavrell
