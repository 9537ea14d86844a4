/*
 * Looks at a keyed archive in two ways: decoded back into an object, and as raw nodes of its
 * $objects array. For the raw view, archivedFields finds the first entry of a class and
 * kindOfField names the type of each field, following references through classOfEntry. The nodes
 * belong to the parsed root and are used only while its owner lives.
 */
#include "actions/testing/ActionCodingSupport.h"

#include "platform/PropertyList.h"

namespace kavrell::testing {

PlistObjectRef archivedRoundTrip(const PlistObjectRef& object, const KeyedUnarchiver::ClassSet& allowed) {
  PlistValue back = KeyedUnarchiver::unarchivedValue(KeyedArchiver::archivedData(PlistValue(object), true), allowed);
  return back.object() ? *back.object() : nullptr;
}

namespace {

std::string classOfEntry(plist_t objects, plist_t entry) {
  switch (plist_get_node_type(entry)) {
    case PLIST_STRING: return KeyedArchiver::kStringClass;
    case PLIST_DICT: {
      // The $class of an entry is an index into $objects, so the name takes a second lookup: with
      // $class 5 it is the $classname of entry 5.
      uint64_t uid = 0;
      plist_get_uid_val(plist_dict_get_item(entry, "$class"), &uid);
      return plistnode::toValue(plist_dict_get_item(plist_array_get_item(objects, uint32_t(uid)), "$classname"))
          .stringValue();
    }
    default: return "value";
  }
}

std::string kindOfField(plist_t objects, plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: return "bool";
    case PLIST_UINT: return "integer";
    case PLIST_REAL: return "real";
    case PLIST_UID: {
      uint64_t uid = 0;
      plist_get_uid_val(node, &uid);
      return uid == 0 ? "nil" : classOfEntry(objects, plist_array_get_item(objects, uint32_t(uid)));
    }
    default: return "value";
  }
}

}  // namespace

std::map<std::string, std::string> archivedFields(const PlistData& archive, const std::string& className) {
  plistnode::Owner root(plistnode::parse(archive));
  plist_t objects = plist_dict_get_item(root.node, "$objects");
  std::map<std::string, std::string> fields;
  // Index 0 holds the archive's null marker, so the search starts at 1.
  for (uint32_t i = 1; i < plist_array_get_size(objects); ++i) {
    plist_t entry = plist_array_get_item(objects, i);
    // Class descriptions are dictionaries too, but carry no $class, which tells them from archived
    // objects.
    if (plist_get_node_type(entry) != PLIST_DICT || !plist_dict_get_item(entry, "$class")) continue;
    if (classOfEntry(objects, entry) != className) continue;
    plistnode::forEachDictionaryItem(entry, [&](const std::string& key, plist_t node) {
      if (key != "$class") fields[key] = kindOfField(objects, node);
    });
    break;
  }
  return fields;
}

}  // namespace kavrell::testing
