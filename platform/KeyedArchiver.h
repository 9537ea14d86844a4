// Keyed archives of values and objects in the standard keyed-archive layout over
// binary property lists: a dictionary with "$archiver", "$version", "$top" (the root
// under "root") and "$objects" (index 0 is "$null"); objects refer to each other by
// UID; every object entry names its class through "$class", a class entry holding
// "$classname" and "$classes". Texts, numbers and data stand in "$objects" as they
// are; arrays, dictionaries and dates are class entries ("NS.objects", "NS.keys",
// "NS.time").
//
// Classes of the system (PlistObject) archive themselves through encodeWithCoder and
// register a decoder by class name (registerArchivedClass). An unarchiver builds only
// registered classes and, when the caller names a set of allowed classes, only those
// (with the standard value classes inside allowed collections); anything else, and any
// malformed archive, is refused through raisePlistFailure, never by a crash.
//
// Two further standard classes: NSNull (decoded as None) and NSURL (ArchivedURL, an
// absolute URL text; registered before any other class).
//
// An archiver or unarchiver belongs to the one thread that runs it; the class registry
// is locked and may be filled from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/PlistValue.h"

namespace kavrell {

class KeyedArchiver {
 public:
  static constexpr const char* kArchiverName = "NSKeyedArchiver";
  static constexpr int64_t kArchiverVersion = 100000;
  // Class names of the standard values.
  static constexpr const char* kStringClass = "NSString";
  static constexpr const char* kNumberClass = "NSNumber";
  static constexpr const char* kDataClass = "NSData";
  static constexpr const char* kDateClass = "NSDate";
  static constexpr const char* kArrayClass = "NSArray";
  static constexpr const char* kDictionaryClass = "NSDictionary";
  static constexpr const char* kMutableDictionaryClass = "NSMutableDictionary";
  static constexpr const char* kNullClass = "NSNull";
  static constexpr const char* kURLClass = "NSURL";

  // The archive of root; a value that cannot be archived (an object whose class
  // refuses, nesting beyond reason) raises "Bug" "cannot encode object".
  static PlistData archivedData(const PlistValue& root, bool requiresSecureCoding = false);

  bool requiresSecureCoding() const { return requiresSecureCoding_; }

  // Fields of the object being encoded (called from PlistObject::encodeWithCoder).
  void encodeObject(const PlistValue& value, const std::string& key);
  // The dictionary as an NSMutableDictionary (its contents as encodeObject writes them).
  void encodeMutableDictionary(const PlistDictionary& dictionary, const std::string& key);
  void encodeBool(bool value, const std::string& key);
  void encodeInt64(int64_t value, const std::string& key);
  void encodeDouble(double value, const std::string& key);

  ~KeyedArchiver();

 private:
  struct Impl;
  explicit KeyedArchiver(bool requiresSecureCoding);
  bool requiresSecureCoding_;
  std::unique_ptr<Impl> impl_;
};

class KeyedUnarchiver {
 public:
  using ClassSet = std::set<std::string>;

  // The root value of an archive. With allowed, only those classes are accepted;
  // without, every registered class. Malformed data raises "Data"; a refused class
  // raises "Data" "class not allowed" with the class name under "Class".
  static PlistValue unarchivedValue(const PlistData& data, const std::optional<ClassSet>& allowed);

  // What one decoding may cost, for archives from a peer: at most maxValues values (0: as
  // many as the archive's size allows), and keepGoing, asked every kValuesPerCheck
  // values, ends the decoding when it answers false. Either refusal raises "Data"
  // ("too many values", "decoding stopped").
  struct Limits {
    static constexpr uint64_t kValuesPerCheck = 4096;
    uint64_t maxValues = 0;
    std::function<bool()> keepGoing;
  };
  static PlistValue unarchivedValue(const PlistData& data, const std::optional<ClassSet>& allowed,
                                    const Limits& limits);

  bool requiresSecureCoding() const { return allowed_.has_value(); }
  // Name of the class being decoded.
  const std::string& className() const { return className_; }

  bool containsValue(const std::string& key) const;
  // The object under key (None when absent), decoded with the unarchiver's allowed set.
  PlistValue decodeObject(const std::string& key);
  // The same, allowing only the given classes (within the unarchiver's set, when it has one).
  PlistValue decodeObject(const std::string& key, const ClassSet& allowed);
  // The plain value under key as written (by encodeBool, encodeInt64 or encodeDouble),
  // for readers that check its kind; None when absent or when the key holds an object.
  PlistValue decodePlainValue(const std::string& key) const;
  bool decodeBool(const std::string& key);
  int64_t decodeInt64(const std::string& key);
  double decodeDouble(const std::string& key);

  ~KeyedUnarchiver();

 private:
  struct Impl;
  KeyedUnarchiver();
  std::optional<ClassSet> allowed_;
  std::string className_;
  std::unique_ptr<Impl> impl_;
};

// Builds an object of a registered class from its fields; may raise like any decoder.
using ArchivedClassDecoder = std::function<PlistObjectRef(KeyedUnarchiver&)>;
// Registers the decoder of className; superclasses lists the class names above it
// (written into "$classes" after className). Registering again replaces the decoder.
void registerArchivedClass(const std::string& className, std::vector<std::string> superclasses,
                           ArchivedClassDecoder decoder);
bool isArchivedClassRegistered(const std::string& className);
std::vector<std::string> archivedClassHierarchy(const std::string& className);
// The registered classes that name base among their superclasses (base itself included
// when registered), in name order.
KeyedUnarchiver::ClassSet archivedClassesDerivedFrom(const std::string& base);

// An NSURL: "NS.base" none (only absolute URLs are kept) and "NS.relative" the URL text.
class ArchivedURL : public PlistObject {
 public:
  explicit ArchivedURL(std::string url) : url_(std::move(url)) {}
  const std::string& url() const { return url_; }
  std::string className() const override { return KeyedArchiver::kURLClass; }
  std::string description() const override { return url_; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  bool isEqual(const PlistObject& other) const override;
  // Null for a relative URL or one without text.
  static PlistObjectRef decode(KeyedUnarchiver& coder);

 private:
  std::string url_;
};

}  // namespace kavrell
