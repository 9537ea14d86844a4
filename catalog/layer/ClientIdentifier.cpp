#include "catalog/layer/ClientIdentifier.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

#include "foundation/Archiving.h"
#include "foundation/KLException.h"
#include "platform/KeyedArchiver.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"

namespace kavrell {
namespace {

// The integer value of a text as a number reader takes it: leading white space, an
// optional sign, then decimal digits up to the first other character; 0 when there are
// none; saturated at the 64-bit limits.
int64_t integerValueOfText(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

std::optional<int64_t> integerValueOf(const PlistValue& value) {
  if (const std::string* text = value.string()) return integerValueOfText(*text);
  if (value.isNumber()) return value.intValue();
  return std::nullopt;
}

}  // namespace

ClientIdentifier::ClientIdentifier(std::string name, uint32_t serialNumber)
    : name_(std::move(name)), serialNumber_(serialNumber) {}

ClientIdentifier::ClientIdentifier(ByteStreamReader& reader) {
  std::optional<std::string> name = reader.readString();
  serialNumber_ = reader.readUInt32();
  // A record holds a real owner: no number 0 and a name (an unreadable name is damage too).
  if (serialNumber_ == 0 || !name) {
    throw ByteStreamDataBad(serialNumber_ == 0 ? "invalid client number" : "invalid client name")
        .setFile(PlistValue(kClassName))
        .setDecimalDetail(long(serialNumber_), "number");
  }
  name_ = std::move(*name);
}

ClientIdentifierRef ClientIdentifier::clientWithIdentifier(const PlistValue& identifier) {
  if (const PlistObjectRef* object = identifier.object()) {
    if (auto client = std::dynamic_pointer_cast<const ClientIdentifier>(*object)) return client;
  }
  std::optional<int64_t> value = integerValueOf(identifier);
  if (!value) return make(kAnyName, kWildcardNumber);
  // Numbers travel as 32 bits; a value whose low 32 bits are 0 would be the invalid
  // number 0, so it is taken as a name as well.
  const uint32_t number = uint32_t(uint64_t(*value));
  if (number != 0) return make(kAnyName, number);
  std::string name = identifier.string() ? *identifier.string() : identifier.description();
  return make(std::move(name), kWildcardNumber);
}

bool ClientIdentifier::isEqual(const PlistObject& other) const {
  auto client = dynamic_cast<const ClientIdentifier*>(&other);
  return client && isEqual(*client);
}

bool ClientIdentifier::isEqual(const ClientIdentifier& other) const {
  return serialNumber_ == other.serialNumber_ || isWildcard() || other.isWildcard();
}

uint32_t ClientIdentifier::hash() const {
  if (isWildcard()) return uint32_t(std::hash<std::string>()(name_));
  return (serialNumber_ << 4) | (serialNumber_ >> 28);
}

std::string ClientIdentifier::description() const {
  char number[24];
  std::snprintf(number, sizeof number, "%d", int32_t(serialNumber_));
  return name_ + "(#" + number + ")";
}

uint64_t ClientIdentifier::sizeEstimate() const { return StringValueSizeEstimate(std::optional<std::string>(name_)) + 4; }

void ClientIdentifier::assembleContents(ByteStreamWriter& writer) {
  writer.writeString(name_);
  writer.writeUInt32(serialNumber_);
}

void ClientIdentifier::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeObject(name_, kNameKey);
  // A 32-bit integer key: the wildcard travels as -1.
  coder.encodeInt64(int32_t(serialNumber_), kNumberKey);
}

PlistObjectRef ClientIdentifier::decode(KeyedUnarchiver& coder) {
  std::optional<std::string> name = decodeStringObjectForKey(coder, kNameKey);
  const int64_t number = coder.decodeInt64(kNumberKey);
  // 32 bits, signed or not (the wildcard travels as -1); 0 is no owner, as in records.
  if (number == 0 || number < std::numeric_limits<int32_t>::min() ||
      number > int64_t(std::numeric_limits<uint32_t>::max())) {
    throw ByteStreamDataBad("invalid client number").setFile(PlistValue(kClassName)).setLongLongDetail(number, "number");
  }
  return make(name.value_or(std::string()), uint32_t(uint64_t(number)));
}

void ClientIdentifier::registerForKeyedCoding() {
  static std::once_flag once;
  std::call_once(once, [] { registerArchivedClass(kClassName, {"NSObject"}, decode); });
}

PlistData ClientIdentifier::archivedData(const ClientIdentifierRef& identifier) {
  registerForKeyedCoding();
  return dataForRootObject(PlistValue(PlistObjectRef(identifier)), true);
}

ClientIdentifierRef ClientIdentifier::unarchived(const PlistData& data) {
  registerForKeyedCoding();
  return unarchivedIdentifier<ClientIdentifier>(data, {kClassName});
}

// ---- Keyed archives of identifiers ----

PlistValue unarchivedIdentifierValue(const PlistData& data, const KeyedUnarchiver::ClassSet& allowed) {
  try {
    return KeyedUnarchiver::unarchivedValue(data, allowed);
  } catch (const KLException& e) {
    // Whatever refused the archive, it came from outside: it is bad data.
    KLException bad(KLException::Data, e.reason());
    for (const auto& [key, value] : e.details()) bad.details()[key] = value;
    bad.setFlag(".DataBad");
    if (e.name() != KLException::Data) bad.setDetail(e.name(), "Kind");
    throw bad;
  }
}

void raiseUnexpectedIdentifierRoot(const char* expectedClass) {
  throw ByteStreamDataBad("archived object is not of the expected class").setClass(expectedClass);
}

ClientIdentifierRef ClientIdentifier::installationClient() {
  struct utsname names {};
  std::string host = ::uname(&names) == 0 ? std::string(names.nodename) : std::string();
  if (host.empty()) host = "localhost";
  uint32_t number = 0;
  std::ifstream machineID("/etc/machine-id");
  std::string text;
  if (machineID && std::getline(machineID, text) && text.size() >= 8) {
    try {
      number = uint32_t(std::stoul(text.substr(0, 8), nullptr, 16));
    } catch (const std::exception&) {
      number = 0;
    }
  }
  if (number == 0) {
    uint32_t hash = 2166136261u;  // FNV-1a of the host name
    for (unsigned char c : host) hash = (hash ^ c) * 16777619u;
    number = hash;
  }
  if (number == 0 || number == kWildcardNumber) number = 1;
  return make(host, number);
}

}  // namespace kavrell
