// The two protocols through which objects take part in byte streams.
//
// WritableContent: sizeEstimate() is an upper bound of the bytes assembleContents()
// writes; assembleContents() writes the object (its superclass's fields first) into a
// ByteStreamWriter.
//
// Readable content: a class reads itself from a ByteStreamReader, superclass fields
// first. In C++ that is a constructor T(ByteStreamReader&) (base classes chain
// naturally), or, for a class that may answer an object of another class, a static
// std::shared_ptr<T> T::makeWithReader(ByteStreamReader&). ReadableContent is the
// common base for objects read by class descriptor (ReadableClass), such as the
// values of salad recipes or arrays whose element class is chosen at run time.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

namespace kavrell {

class ByteStreamReader;
class ByteStreamWriter;
class KeyedArchiver;
class KeyedUnarchiver;

class WritableContent {
 public:
  virtual ~WritableContent() = default;
  virtual uint64_t sizeEstimate() const = 0;
  virtual void assembleContents(ByteStreamWriter& writer) = 0;
};

class ReadableContent {
 public:
  virtual ~ReadableContent() = default;
};

template <class T>
concept ReadableWithFactory = requires(ByteStreamReader& reader) {
  { T::makeWithReader(reader) } -> std::convertible_to<std::shared_ptr<T>>;
};

template <class T>
concept ReadableWithConstructor = std::constructible_from<T, ByteStreamReader&>;

template <class T>
concept ReadableFromStream = ReadableWithFactory<T> || ReadableWithConstructor<T>;

// A new object of class T read from the reader at its position.
template <ReadableFromStream T>
std::shared_ptr<T> makeReadableContent(ByteStreamReader& reader) {
  if constexpr (ReadableWithFactory<T>) {
    return T::makeWithReader(reader);
  } else {
    return std::make_shared<T>(reader);
  }
}

// Readable name of a C++ class, for exception details ("Class").
std::string readableClassName(const std::type_info& type);

template <class T>
std::string readableClassName() {
  return readableClassName(typeid(T));
}

// A class descriptor: what the design passes as "the class" of an object to read.
struct ReadableClass {
  std::string name;
  std::function<std::shared_ptr<ReadableContent>(ByteStreamReader&)> make;

  template <ReadableFromStream T>
    requires std::derived_from<T, ReadableContent>
  static ReadableClass of(std::string name = readableClassName<T>()) {
    return ReadableClass{std::move(name),
                         [](ByteStreamReader& reader) -> std::shared_ptr<ReadableContent> {
                           return makeReadableContent<T>(reader);
                         }};
  }
};

// Keyed coding of content objects (for classes that are keyed-archived as well):
// the object's contents, assembled without segment encoding into a zero-filled buffer
// of sizeEstimate() bytes, stored whole as data under the key "envelope"; and back.
inline constexpr const char* kKeyedContentKey = "envelope";
void encodeWritableContentWithCoder(WritableContent& object, KeyedArchiver& coder);
// For encodeWithCoder, which is const: assembling writes the object's contents out
// and does not change what the object holds.
void encodeWritableContentWithCoder(const WritableContent& object, KeyedArchiver& coder);
// Runs read(reader) over the data under "envelope"; a missing or non-data value raises
// "Data" ".DataBad".
void initReadableContentWithCoder(KeyedUnarchiver& coder, const std::function<void(ByteStreamReader&)>& read);

template <ReadableFromStream T>
std::shared_ptr<T> initReadableContentWithCoder(KeyedUnarchiver& coder) {
  std::shared_ptr<T> result;
  initReadableContentWithCoder(coder, [&](ByteStreamReader& reader) { result = makeReadableContent<T>(reader); });
  return result;
}

}  // namespace kavrell
