// Property lists: a PlistValue read from and written as a binary ("bplist00") or XML
// property list through libplist. Only texts, numbers, booleans, data, dates, arrays
// and dictionaries can stand in a property list; writing anything else (no value, an
// object) raises "Bug" "value cannot be written as a property list". Reading malformed
// or truncated input raises "Data" "malformed property list"; nothing is guessed. Input
// that would make libplist abort or recurse without bound (a text holding a NUL,
// arrays and dictionaries nested deeper than 512, a reference cycle) is refused the
// same way before libplist reads it.
// Texts must be valid UTF-8 without NUL characters (the format cannot hold other
// bytes losslessly); dates must lie within 1933-2069 (this library keeps 32-bit
// seconds from 2001). Numbers above the signed 64-bit range are written
// with their bits unchanged and read back as negative integers (unsignedValue()
// answers the original value). All functions are reentrant.
#pragma once

#include <plist/plist.h>

#include <functional>
#include <string>

#include "platform/PlistValue.h"

namespace kavrell {

enum class PropertyListFormat { Binary, XML };

PlistData dataFromPropertyList(const PlistValue& value, PropertyListFormat format = PropertyListFormat::Binary);
// Binary or XML, told apart by the content.
PlistValue propertyListFromData(const PlistData& data);
// Whether data begins with the binary property-list signature.
bool isBinaryPropertyList(const PlistData& data);

// Whether text is valid UTF-8 without NUL characters (what a property-list text can hold).
bool isPropertyListText(const std::string& text);

// libplist nodes, for the keyed archiver. Owned nodes are freed with plist_free.
namespace plistnode {
// A new node for a value that can stand in a property list; raises as dataFromPropertyList.
plist_t fromValue(const PlistValue& value);
// The value of a node; UIDs are refused with "Data" (the keyed archiver reads them itself).
PlistValue toValue(plist_t node);
// Serialised node; raises "Bug" when libplist produces nothing.
PlistData toData(plist_t node, PropertyListFormat format);
// A parsed node (owned by the caller), or raises "Data" "malformed property list".
plist_t parse(const PlistData& data);
PlistDate dateOf(plist_t node);
plist_t newDate(const PlistDate& date);
// Calls visit(key, item) for each entry of a dictionary node, in libplist's order;
// the iterator is freed even when visit raises.
void forEachDictionaryItem(plist_t node, const std::function<void(std::string, plist_t)>& visit);

// Frees a node at the end of a scope.
struct Owner {
  plist_t node;
  explicit Owner(plist_t n) : node(n) {}
  ~Owner() { if (node) plist_free(node); }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
};
}  // namespace plistnode

}  // namespace kavrell
