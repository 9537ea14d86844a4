/*
 * Reads and writes the four kinds of cross-reference record. All writing passes through
 * assembleContentsWithString: assembleContents gives it the record's own text, while a folding
 * batch gives it only the rest of a text, so a subclass states its layout in that one override. A
 * reading constructor must take the fields in the order that override writes them, or one field
 * would consume another's bytes. The size estimates add the same parts without writing, and the
 * text and the set are each copied out under a mutex before use.
 */
#include "commands/IndexStringPair.h"

#include "commands/RepositoryXRef.h"
#include "repository/io/ByteStreamFormat.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/sets/PackageNumberSet.h"

namespace kavrell {

namespace {

constexpr uint64_t kIndexBytes = 4;
constexpr uint64_t kTypeBytes = 4;
constexpr uint64_t kKindBytes = 1;

}  // namespace

// ---- IndexStringPair ----

IndexStringPair::IndexStringPair(uint32_t index, std::optional<std::string> string)
    : index_(index), string_(std::move(string)) {}

IndexStringPair::IndexStringPair(ByteStreamReader& reader) {
  indexReader(reader);
  stringReader(reader);
}

std::optional<std::string> IndexStringPair::string() const {
  std::lock_guard<std::mutex> guard(lock_);
  return string_;
}

void IndexStringPair::setString(std::optional<std::string> string) {
  std::lock_guard<std::mutex> guard(lock_);
  string_ = std::move(string);
}

// Works on one copy of the text, so the presence test and the size concern the same text even if
// setString runs in between.
uint64_t IndexStringPair::stringSizeEstimate() const {
  const std::optional<std::string> text = string();
  return text ? StringValueSizeEstimate(text) : 0;
}

uint64_t IndexStringPair::sizeEstimate() const { return stringSizeEstimate() + kIndexBytes; }

// string() hands over a copy, so the lock is not held while the stream is written.
void IndexStringPair::assembleContents(ByteStreamWriter& writer) { assembleContentsWithString(writer, string()); }

void IndexStringPair::assembleContentsWithString(ByteStreamWriter& writer, const std::optional<std::string>& string) {
  indexWriter(writer);
  stringWriter(writer, string);
}

void IndexStringPair::indexReader(ByteStreamReader& reader) { index_ = reader.readUInt32(); }

void IndexStringPair::indexWriter(ByteStreamWriter& writer) const { writer.writeUInt32(index_); }

void IndexStringPair::stringReader(ByteStreamReader& reader) { setString(reader.readString()); }

void IndexStringPair::stringWriter(ByteStreamWriter& writer, const std::optional<std::string>& string) {
  writer.writeString(string);
}

// ---- CustomDescription ----

CustomDescription::CustomDescription(uint32_t index, std::string string, uint32_t type)
    : IndexStringPair(index, std::move(string)), type_(type) {}

CustomDescription::CustomDescription(ByteStreamReader& reader) : IndexStringPair(reader) {
  // The base constructor has already consumed the index and the text, so the next four bytes are
  // the type.
  type_ = reader.readUInt32();
}

std::string CustomDescription::description() const {
  // Index 12 with the text "abc" gives the type name followed by ".12 abc"; without a text the
  // result ends in the space.
  return RepositoryXRef::typeName(type_) + "." + std::to_string(index()) + " " + string().value_or(std::string());
}

uint64_t CustomDescription::sizeEstimate() const { return IndexStringPair::sizeEstimate() + kTypeBytes; }

void CustomDescription::assembleContentsWithString(ByteStreamWriter& writer,
                                                   const std::optional<std::string>& string) {
  IndexStringPair::assembleContentsWithString(writer, string);
  writer.writeUInt32(type_);
}

// ---- IndexSetPair ----

IndexSetPair::IndexSetPair(uint32_t index, std::shared_ptr<PackageNumberSet> set)
    : IndexStringPair(index, std::nullopt), set_(std::move(set)) {}

// Starts from the empty base, not its reading constructor, which would take the set kind and the
// set's bytes for a text.
IndexSetPair::IndexSetPair(ByteStreamReader& reader) {
  indexReader(reader);
  setReader(reader);
}

std::shared_ptr<PackageNumberSet> IndexSetPair::set() const {
  std::lock_guard<std::mutex> guard(setLock_);
  return set_;
}

void IndexSetPair::setSet(std::shared_ptr<PackageNumberSet> set) {
  std::lock_guard<std::mutex> guard(setLock_);
  set_ = std::move(set);
}

uint64_t IndexSetPair::sizeEstimate() const {
  const std::shared_ptr<PackageNumberSet> members = set();
  // The text adds 0 for a record built without one. A missing set counts as an empty set, because
  // setWriter stores one in its place.
  return stringSizeEstimate() + kIndexBytes + kKindBytes + (members ? members->sizeEstimate() : PackageNumberSet().sizeEstimate());
}

// The text passed in is ignored: this layout has no string field.
void IndexSetPair::assembleContentsWithString(ByteStreamWriter& writer, const std::optional<std::string>&) {
  indexWriter(writer);
  setWriter(writer);
}

void IndexSetPair::setReader(ByteStreamReader& reader) {
  const uint8_t kind = reader.readUInt8();
  std::shared_ptr<PackageNumberSet> members;
  if (kind != 0) {
    members = BigPackageSet::makeWithReader(reader);
  } else {
    members = PackageNumberSet::makeWithReader(reader);
  }
  setSet(std::move(members));
}

void IndexSetPair::setWriter(ByteStreamWriter& writer) const {
  std::shared_ptr<PackageNumberSet> members = set();
  if (!members) members = PackageNumberSet::make();  // a record without a set holds none
  // The kind follows the set's actual class and comes before its contents, so that setReader knows
  // which class must parse them.
  writer.writeUInt8(dynamic_cast<const BigPackageSet*>(members.get()) ? 1 : 0);
  members->assembleContents(writer);
}

// ---- StringSetPair ----

StringSetPair::StringSetPair(std::string string, std::shared_ptr<PackageNumberSet> set) : IndexSetPair(0, std::move(set)) {
  // The index stays 0 and is not stored; the text identifies this record.
  setString(std::move(string));
}

// The default base constructors read nothing, which leaves this layout, text first and no index,
// to be read here.
StringSetPair::StringSetPair(ByteStreamReader& reader) {
  stringReader(reader);
  setReader(reader);
}

void StringSetPair::assembleContentsWithString(ByteStreamWriter& writer, const std::optional<std::string>& string) {
  stringWriter(writer, string);
  setWriter(writer);
}

}  // namespace kavrell
