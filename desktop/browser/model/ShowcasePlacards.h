// ShowcasePlacards: the HTML templates of the placards the preview cache shows in place
// of items it does not recall ("QuickLookContainer", "QuickLookContainerWithSize",
// "QuickLookItemSize", "QuickLookCacheSize"), and the filling of their placeholders
// ("{FILE}", "{TYPE}", "{SIZE}"). The templates are built into the program.
//
// Threads: any (stateless).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace kavrell {

// The text of a template by name; none when there is no such template.
using PlacardTemplateSource = std::function<std::optional<std::string>(const std::string& name)>;

// A value put in place of a placeholder: a text, or a byte count shown as a readable size.
using PlacardValue = std::variant<std::string, int64_t>;

class ShowcasePlacards {
 public:
  static constexpr const char* kContainer = "QuickLookContainer";
  static constexpr const char* kContainerWithSize = "QuickLookContainerWithSize";
  static constexpr const char* kItemSize = "QuickLookItemSize";
  static constexpr const char* kCacheSize = "QuickLookCacheSize";

  // The built-in templates.
  static std::optional<std::string> builtInTemplate(const std::string& name);
  static PlacardTemplateSource builtInSource() { return builtInTemplate; }

  // Puts the display name in place of the first "{FILE}", then each value in place of
  // the first placeholder of its key. Every value is escaped as HTML text, braces
  // included, so that a name can neither add markup nor fill a later placeholder.
  static std::string fill(const std::string& text, const std::string& displayName,
                          const std::map<std::string, PlacardValue>& values);
  static std::string escapedHTML(const std::string& text);
};

}  // namespace kavrell
