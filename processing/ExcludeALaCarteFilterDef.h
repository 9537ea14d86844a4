// ExcludeALaCarteFilterDef: an archive's one archive-wide exclusion definition: a set of
// standard exclusion choices ("cache", "spotlight", "trash", "timemachine"; the places
// are in StandardExclusionPlaces.h), a list of specific items and archive-wide patterns.
// Its filter leaves out the chosen places (per regular user where they lie in homes),
// then the patterns and items of its bases. The system and user lists are consulted
// each time the filter is built.
//
// Keyed archive: the keys of its bases, then "filters", a set of strings (required).
// The legacy "FilterALaCarte" form ("filters", "items") is only decoded, into this class.
//
// Ownership and threads: as FilterDefinition.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "processing/FilterDefinition.h"
#include "processing/StandardExclusionPlaces.h"

namespace kavrell {

class ExcludeALaCarteFilterDef : public ExcludeSpecificItemsFilterDef {
 public:
  static constexpr const char* kClassName = "ExcludeALaCarteFilterDef";
  static constexpr const char* kLegacyClassName = "FilterALaCarte";
  // The archived class of the choice set.
  static constexpr const char* kSetClassName = "NSSet";
  static constexpr const char* kCache = "cache";
  static constexpr const char* kSpotlight = "spotlight";
  static constexpr const char* kTrash = "trash";
  static constexpr const char* kTimeMachine = "timemachine";

  ExcludeALaCarteFilterDef() = default;
  // The choices and, when given, the item list's paths.
  ExcludeALaCarteFilterDef(const std::set<std::string>& legacyFilters, const std::shared_ptr<MinimalItemArray>& items);
  // "cache", "spotlight" and "timemachine".
  static std::shared_ptr<ExcludeALaCarteFilterDef> defaultFilterDef();

  bool hasFilter(const std::string& choice) const { return filters_.count(choice) != 0; }
  void setFilter(const std::string& choice, bool on);
  const std::set<std::string>& filters() const { return filters_; }
  // The label of a choice in descriptions.
  static std::string labelForChoice(const std::string& choice);

  // Paths the user named for this capture: a place that holds one of them (a folder in
  // /tmp, say) is not left out, since the user asked for what lies there. Not stored.
  void setSparedPaths(std::vector<std::string> paths) { sparedPaths_ = std::move(paths); }

  // One place the chosen exclusions leave out: an absolute path, or (with an empty path)
  // a name at the top of every captured volume.
  struct Place {
    StandardExclusionPlace::Kind kind;
    std::string path;
    std::string volumeTopName;
  };
  // The places of the choices, per regular user where they lie in homes, without the
  // spared ones; the system and user lists are read now.
  std::vector<Place> chosenPlaces() const;
  FilterRef filter() override;
  std::string className() const override { return kClassName; }
  std::string description() const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);
  static PlistObjectRef decodeLegacy(KeyedUnarchiver& coder);
  static PlistObjectRef decodeSet(KeyedUnarchiver& coder);
  bool isEqual(const PlistObject& other) const override;
  Ref copy() const override;

 private:
  bool spares(const std::string& place) const;

  std::set<std::string> filters_;
  std::vector<std::string> sparedPaths_;
};

}  // namespace kavrell
