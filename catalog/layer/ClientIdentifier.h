// ClientIdentifier: the owner ("client") of captured items, a name and a 32-bit serial
// number. Stored in session records and client nodes (byte-stream form), carried
// between processes by keyed coding, and compared with a wildcard: the number
// 0xFFFFFFFF matches any owner, so an owner given loosely (by name, by number or not at
// all) finds the stored one. Immutable; shared between threads as it is.
//
// Byte form: the name as a byte-stream string, then the u32 number (big-endian). A
// stored number of 0 is damage: reading it raises "Data" "invalid client number" with
// ".DataBad".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/KeyedArchiver.h"
#include "platform/PlistValue.h"
#include "repository/io/ReadableContent.h"

namespace kavrell {

class ClientIdentifier;
using ClientIdentifierRef = std::shared_ptr<const ClientIdentifier>;

class ClientIdentifier : public PlistObject, public WritableContent, public ReadableContent {
 public:
  static constexpr const char* kClassName = "ClientIdentifier";
  static constexpr uint32_t kWildcardNumber = 0xFFFFFFFF;
  static constexpr const char* kAnyName = "*";
  // Keyed-coding keys.
  static constexpr const char* kNameKey = "name";
  static constexpr const char* kNumberKey = "number";

  ClientIdentifier(std::string name, uint32_t serialNumber);
  explicit ClientIdentifier(ByteStreamReader& reader);
  static ClientIdentifierRef make(std::string name, uint32_t serialNumber) {
    return std::make_shared<const ClientIdentifier>(std::move(name), serialNumber);
  }

  // A ClientIdentifier answers itself; a text or number whose integer value is not 0
  // answers ("*", that value); one whose value is 0 answers (its text, wildcard);
  // anything else ("*", wildcard), which matches every owner.
  static ClientIdentifierRef clientWithIdentifier(const PlistValue& identifier);
  // The owner identity of this installation, the one captures record: the machine's
  // host name and a 32-bit number taken from the machine identifier (so it stays the
  // same across renames of the host), or from the host name where the machine has no
  // identifier. Never 0, never the wildcard.
  static ClientIdentifierRef installationClient();

  const std::string& name() const { return name_; }
  uint32_t serialNumber() const { return serialNumber_; }
  bool isWildcard() const { return serialNumber_ == kWildcardNumber; }
  ClientIdentifierRef copy() const { return make(name_, serialNumber_); }

  // Equal when the numbers are equal or either is the wildcard; the name plays no part.
  bool isEqual(const PlistObject& other) const override;
  bool isEqual(const ClientIdentifier& other) const;
  // The number rotated left by 4 bits, or the name's hash for the wildcard.
  uint32_t hash() const;
  // "name(#number)"
  std::string description() const override;
  std::string className() const override { return kClassName; }

  uint64_t sizeEstimate() const override;
  void assembleContents(ByteStreamWriter& writer) override;

  void encodeWithCoder(KeyedArchiver& coder) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);
  // Makes the class known to keyed unarchivers (once per process; any thread).
  static void registerForKeyedCoding();
  // A keyed archive of the identifier, and back; a damaged archive, or one of another
  // class, raises "Data" with ".DataBad".
  static PlistData archivedData(const ClientIdentifierRef& identifier);
  static ClientIdentifierRef unarchived(const PlistData& data);

 private:
  std::string name_;
  uint32_t serialNumber_ = 0;
};

// The root value of a keyed archive of identifiers with only the given classes allowed;
// any failure (malformed archive, refused class, damaged fields) raises "Data" with
// ".DataBad", keeping the failure's reason and details.
PlistValue unarchivedIdentifierValue(const PlistData& data, const KeyedUnarchiver::ClassSet& allowed);
[[noreturn]] void raiseUnexpectedIdentifierRoot(const char* expectedClass);
// The object of class T at the root of such an archive; anything else raises "Data" ".DataBad".
template <class T>
std::shared_ptr<const T> unarchivedIdentifier(const PlistData& data, const KeyedUnarchiver::ClassSet& allowed) {
  PlistValue root = unarchivedIdentifierValue(data, allowed);
  const PlistObjectRef* object = root.object();
  auto identifier = object ? std::dynamic_pointer_cast<const T>(*object) : nullptr;
  if (!identifier) raiseUnexpectedIdentifierRoot(T::kClassName);
  return identifier;
}
}  // namespace kavrell
