/*
 * Searches a keyed archive's "$objects" array for a dictionary that has "alias", lacks "bookmark"
 * and whose class reference leads to the name RepositoryAliasReference. The helpers check a node's
 * type before reading it and answer null or false for a null or unexpected node, so lookups can be
 * chained without checks in between. The search stops at the first match.
 */
#include "desktop/app/model/UpgradeLegacyAlias.h"

#include <cstring>
#include <exception>

#include "platform/PropertyList.h"

namespace kavrell {
namespace {

constexpr const char* kAliasReferenceClass = "RepositoryAliasReference";

plist_t dictionaryItem(plist_t node, const char* key) {
  if (!node || plist_get_node_type(node) != PLIST_DICT) return nullptr;
  return plist_dict_get_item(node, key);
}

bool isString(plist_t node, const char* text) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return false;
  const char* value = plist_get_string_ptr(node, nullptr);
  return value && std::strcmp(value, text) == 0;
}

// The class name an archived object's "$class" reference points at.
bool hasClassNamed(plist_t objects, plist_t object, const char* name) {
  plist_t classRef = dictionaryItem(object, "$class");
  if (!classRef || plist_get_node_type(classRef) != PLIST_UID) return false;
  uint64_t index = 0;
  plist_get_uid_val(classRef, &index);
  // The index comes from the document, so it is bounded before the cast to 32 bits: with 5
  // objects, 5 and above are refused.
  if (index >= plist_array_get_size(objects)) return false;
  return isString(dictionaryItem(plist_array_get_item(objects, uint32_t(index)), "$classname"), name);
}

}  // namespace

bool documentHoldsLegacyAliasRecord(const PlistData& document) {
  plist_t root = nullptr;
  try {
    root = plistnode::parse(document);
  } catch (const std::exception&) {
    return false;
  }
  // The nodes used below are borrowed from root's tree and are valid only while it lives.
  plistnode::Owner owner(root);
  plist_t objects = dictionaryItem(root, "$objects");
  if (!objects || plist_get_node_type(objects) != PLIST_ARRAY) return false;
  const uint32_t count = plist_array_get_size(objects);
  for (uint32_t i = 0; i < count; ++i) {
    plist_t object = plist_array_get_item(objects, i);
    if (!dictionaryItem(object, "alias") || dictionaryItem(object, "bookmark")) continue;
    if (hasClassNamed(objects, object, kAliasReferenceClass)) return true;
  }
  return false;
}

}  // namespace kavrell
