/*
 * Writes PlistValue trees and PlistObject instances as keyed archives and reads them back. When
 * writing, encode appends children to the flat $objects list before their parent and returns the
 * slot number that the parent stores as a UID; objects re-enter it through encodeWithCoder. When
 * reading, open checks the frame and sets a budget, then decode follows UIDs from the root and
 * checks each class against the allowed set before reading contents. Both directions keep the
 * object in work in current and restore it after a nested one. A locked, process-wide registry
 * supplies superclass chains to the writer and decoders to the reader.
 */
#include "platform/KeyedArchiver.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/KeyedArchiverTree.h"
#include "platform/PlistArrayItems.h"
#include "platform/PropertyList.h"
#include "platform/ReferenceDate.h"

namespace kavrell {

namespace {

// Texts that are not valid UTF-8 (raw file names) are kept as their bytes in an
// entry of this class, so that they come back unchanged; it counts as a text.
constexpr const char* kByteStringClass = "KLByteString";
constexpr const char* kMutableArrayClass = "NSMutableArray";
constexpr const char* kMutableDictionaryClass = KeyedArchiver::kMutableDictionaryClass;
constexpr int kMaxDepth = 256;

struct RegisteredClass {
  std::vector<std::string> superclasses;
  ArchivedClassDecoder decoder;
};

std::mutex& registryLock() {
  static std::mutex lock;
  return lock;
}

// The map has no guard of its own, so callers take registryLock first and keep it for as long as
// they use the reference.
std::map<std::string, RegisteredClass>& registry() {
  // Never destroyed: threads still encoding while the process exits look classes up.
  static auto* classes = new std::map<std::string, RegisteredClass>{
      {KeyedArchiver::kURLClass, RegisteredClass{{"NSObject"}, ArchivedURL::decode}}};
  return *classes;
}

// Hands out a copy, so the lock is released before a decoder runs. The mutex is not recursive: a
// decoder that looked up or registered a class under the lock would block itself.
std::optional<RegisteredClass> registeredClass(const std::string& name) {
  std::lock_guard<std::mutex> guard(registryLock());
  auto it = registry().find(name);
  if (it == registry().end()) return std::nullopt;
  return it->second;
}

// NSNull is not in this set, so a caller that restricts classes has to name it before null entries
// are accepted inside a collection.
const KeyedUnarchiver::ClassSet& standardClasses() {
  static const auto* classes = new KeyedUnarchiver::ClassSet{
      KeyedArchiver::kStringClass, KeyedArchiver::kNumberClass, KeyedArchiver::kDataClass,
      KeyedArchiver::kDateClass,   KeyedArchiver::kArrayClass,  KeyedArchiver::kDictionaryClass};
  return *classes;
}

[[noreturn]] void cannotEncode(const std::string& why, const std::string& className = {}) {
  PlistDictionary details{{"Explanation", why}};
  if (!className.empty()) details["Class"] = className;
  raisePlistFailure("Bug", "cannot encode object", std::move(details));
}

[[noreturn]] void malformedArchive(const std::string& why) {
  raisePlistFailure("Data", "malformed keyed archive", {{"Explanation", why}, {".DataBad", true}});
}

[[noreturn]] void classNotAllowed(const std::string& className) {
  raisePlistFailure("Data", "class not allowed", {{"Class", className}});
}

}  // namespace

// An unarchiver that has already used the class keeps its own copy of the earlier decoder until it
// finishes; a replacement takes effect for archives that look the class up afterwards.
void registerArchivedClass(const std::string& className, std::vector<std::string> superclasses,
                           ArchivedClassDecoder decoder) {
  std::lock_guard<std::mutex> guard(registryLock());
  registry()[className] = RegisteredClass{std::move(superclasses), std::move(decoder)};
}

bool isArchivedClassRegistered(const std::string& className) { return registeredClass(className).has_value(); }

// Compares base with the flat superclass list of each class and does not climb from one
// registration to the next, so a class is found through a distant ancestor only if its own list
// names that ancestor.
KeyedUnarchiver::ClassSet archivedClassesDerivedFrom(const std::string& base) {
  std::lock_guard<std::mutex> guard(registryLock());
  KeyedUnarchiver::ClassSet names;
  for (const auto& [name, registered] : registry()) {
    const auto& supers = registered.superclasses;
    if (name == base || std::find(supers.begin(), supers.end(), base) != supers.end()) names.insert(name);
  }
  return names;
}

// The class itself comes first. A registered class gets exactly the list it was registered with,
// so that list must include NSObject if it is wanted; a name that is not registered, such as
// NSArray, gets NSObject added here.
std::vector<std::string> archivedClassHierarchy(const std::string& className) {
  std::vector<std::string> chain{className};
  if (className == kMutableDictionaryClass) {
    chain.insert(chain.end(), {KeyedArchiver::kDictionaryClass, "NSObject"});
    return chain;
  }
  if (auto registered = registeredClass(className))
    chain.insert(chain.end(), registered->superclasses.begin(), registered->superclasses.end());
  else
    chain.push_back("NSObject");
  return chain;
}

// ---------------------------------------------------------------- encoding

struct KeyedArchiver::Impl {
  using Node = KeyedArchiverTree::Node;
  // Marks that no object is open. Zero would not do as the mark, since it may be a real handle.
  static constexpr Node kNoEntry = ~Node(0);

  KeyedArchiverTree tree;
  Node objects = tree.newArray();
  std::map<std::string, uint64_t> classUIDs;
  Node current = kNoEntry;  // entry of the object being encoded
  int depth = 0;
  bool secure = false;

  // The slot number is the UID, so entries must stay where they were appended. The constructor's
  // first call yields 0, the next append yields 1.
  uint64_t append(Node node) {
    tree.append(objects, node);
    return tree.count(objects) - 1;
  }

  // Writes a class entry at the first use of its name and gives later uses the same UID, so a
  // thousand dates share one NSDate entry.
  uint64_t classUID(const std::string& name) {
    if (auto it = classUIDs.find(name); it != classUIDs.end()) return it->second;
    Node entry = tree.newDictionary();
    Node chain = tree.newArray();
    for (const auto& n : archivedClassHierarchy(name)) tree.append(chain, tree.newString(n));
    tree.set(entry, "$classes", chain);
    tree.set(entry, "$classname", tree.newString(name));
    return classUIDs[name] = append(entry);
  }

  // The class is resolved before the entry is appended. With six slots filled and a class not yet
  // written, the class entry takes UID 6 and the entry itself 7; swapping the steps would renumber
  // archives.
  uint64_t appendEntry(Node entry, const std::string& className) {
    tree.set(entry, "$class", tree.newUid(classUID(className)));
    return append(entry);
  }

  uint64_t encodeText(const std::string& text) {
    if (isPropertyListText(text)) return append(tree.newString(text));
    Node entry = tree.newDictionary();
    tree.set(entry, "NS.bytes", tree.newData(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return appendEntry(entry, kByteStringClass);
  }

  // Items are appended before the array that refers to them. In a fresh archive [1, None, 3] puts
  // 1 in slot 1 and 3 in slot 2, None takes no slot, the NSArray class gets 3 and the array 4;
  // NS.objects then holds the UIDs 1, 0, 2.
  uint64_t encodeArray(const PlistArray& array, KeyedArchiver& archiver) {
    Node uids = tree.newArray();
    for (const auto& item : array) tree.append(uids, tree.newUid(encode(item, archiver)));
    Node entry = tree.newDictionary();
    tree.set(entry, "NS.objects", uids);
    return appendEntry(entry, kArrayClass);
  }

  // Keys and values are two parallel lists matched by position, so each pass of the loop must add
  // one UID to both. Keys go straight to encodeText and do not count towards the nesting depth.
  uint64_t encodeDictionary(const PlistDictionary& dict, KeyedArchiver& archiver,
                            const char* className = KeyedArchiver::kDictionaryClass) {
    Node keys = tree.newArray();
    Node values = tree.newArray();
    for (const auto& [key, item] : dict) {
      tree.append(keys, tree.newUid(encodeText(key)));
      tree.append(values, tree.newUid(encode(item, archiver)));
    }
    Node entry = tree.newDictionary();
    tree.set(entry, "NS.keys", keys);
    tree.set(entry, "NS.objects", values);
    return appendEntry(entry, className);
  }

  uint64_t encodeDate(const PlistDate& date) {
    Node entry = tree.newDictionary();
    tree.set(entry, "NS.time", tree.newReal(referenceIntervalOfDate(date)));
    return appendEntry(entry, kDateClass);
  }

  // The entry is created before encodeWithCoder so that fields have a place to go, but it is
  // appended afterwards, behind everything its fields refer to. The secure check comes first,
  // before any field is written.
  uint64_t encodeObject(const PlistObject& object, KeyedArchiver& archiver) {
    std::string name = object.className();
    if (secure && !isArchivedClassRegistered(name)) cannotEncode("class does not support secure coding", name);
    Node entry = tree.newDictionary();
    // encodeWithCoder may encode further objects, each of which moves current to its own entry.
    // Without the restore, also on a throw, the outer object's remaining fields would land in the
    // inner entry.
    Node saved = current;
    current = entry;
    try {
      object.encodeWithCoder(archiver);
    } catch (...) {
      current = saved;
      throw;
    }
    current = saved;
    return appendEntry(entry, name);
  }

  uint64_t encodeData(const PlistData& data) { return append(tree.newData(data.data(), data.size())); }

  // Returns the UID of the value; None and a null object pointer give 0, the slot of $null,
  // without appending anything. Values nested 256 deep pass and the next level is refused, which
  // also ends the recursion of an object graph that contains itself.
  uint64_t encode(const PlistValue& value, KeyedArchiver& archiver) {
    if (depth >= kMaxDepth) cannotEncode("nesting too deep");
    ++depth;
    // Undoes the increment on each return in the switch and on exceptions alike.
    struct Leave {
      int& d;
      ~Leave() { --d; }
    } leave{depth};
    switch (value.kind()) {
      case PlistValue::Kind::None: return 0;
      case PlistValue::Kind::String: return encodeText(*value.string());
      case PlistValue::Kind::Boolean: return append(tree.newBoolean(value.boolValue()));
      case PlistValue::Kind::Integer: return append(tree.newInteger(uint64_t(value.intValue())));
      case PlistValue::Kind::Unsigned: return append(tree.newInteger(value.unsignedValue()));
      case PlistValue::Kind::Real: return append(tree.newReal(value.realValue()));
      case PlistValue::Kind::Data: return encodeData(*value.data());
      case PlistValue::Kind::Date: return encodeDate(*value.date());
      case PlistValue::Kind::Array: return encodeArray(*value.array(), archiver);
      case PlistValue::Kind::Dictionary: return encodeDictionary(*value.dictionary(), archiver);
      case PlistValue::Kind::Object: {
        const auto& object = *value.object();
        return object ? encodeObject(*object, archiver) : 0;
      }
    }
    cannotEncode("unknown value kind");
  }

  Node fieldTarget(const std::string& key) {
    if (current == kNoEntry) cannotEncode("field '" + key + "' encoded outside an object");
    return current;
  }

  void setField(const std::string& key, Node value) { tree.set(fieldTarget(key), key, value); }
};

KeyedArchiver::KeyedArchiver(bool requiresSecureCoding)
    : requiresSecureCoding_(requiresSecureCoding), impl_(std::make_unique<Impl>()) {
  impl_->secure = requiresSecureCoding;
  // Must be the first append: encode returns 0 for None, and the unarchiver turns UID 0 into None
  // without looking at the slot.
  impl_->append(impl_->tree.newString("$null"));
}

KeyedArchiver::~KeyedArchiver() = default;

PlistData KeyedArchiver::archivedData(const PlistValue& root, bool requiresSecureCoding) {
  KeyedArchiver archiver(requiresSecureCoding);
  Impl& impl = *archiver.impl_;
  // The root is encoded first because $top needs its UID and $objects must be complete before the
  // archive is written out.
  uint64_t rootUID = impl.encode(root, archiver);
  KeyedArchiverTree& tree = impl.tree;
  Impl::Node archive = tree.newDictionary();
  tree.set(archive, "$archiver", tree.newString(kArchiverName));
  tree.set(archive, "$version", tree.newInteger(kArchiverVersion));
  Impl::Node top = tree.newDictionary();
  tree.set(top, "root", tree.newUid(rootUID));
  tree.set(archive, "$top", top);
  tree.set(archive, "$objects", impl.objects);
  return tree.binaryData(archive);
}

void KeyedArchiver::encodeObject(const PlistValue& value, const std::string& key) {
  // Called only for its check, so that a field outside an object is refused before the value's
  // entries are appended. By the time setField asks again, encode has put current back to this
  // object.
  impl_->fieldTarget(key);
  uint64_t uid = impl_->encode(value, *this);
  impl_->setField(key, impl_->tree.newUid(uid));
}

void KeyedArchiver::encodeMutableDictionary(const PlistDictionary& dictionary, const std::string& key) {
  impl_->fieldTarget(key);
  uint64_t uid = impl_->encodeDictionary(dictionary, *this, kMutableDictionaryClass);
  impl_->setField(key, impl_->tree.newUid(uid));
}

void KeyedArchiver::encodeBool(bool value, const std::string& key) {
  impl_->setField(key, impl_->tree.newBoolean(value));
}

void KeyedArchiver::encodeInt64(int64_t value, const std::string& key) {
  // The cast keeps the 64 bits, so a negative number travels as its two's complement: -7 is handed
  // over as 18446744073709551609.
  impl_->setField(key, impl_->tree.newInteger(uint64_t(value)));
}

void KeyedArchiver::encodeDouble(double value, const std::string& key) {
  impl_->setField(key, impl_->tree.newReal(value));
}

// ---------------------------------------------------------------- decoding

struct KeyedUnarchiver::Impl {
  // Owns the parsed tree. The nodes in objects and current are plain pointers into it, so it has
  // to live as long as they are used.
  plistnode::Owner archive{nullptr};
  std::vector<plist_t> objects;  // "$objects" by UID, read once
  plist_t current = nullptr;   // entry of the object being decoded
  std::vector<bool> inProgress;  // guards against reference cycles
  int depth = 0;
  uint64_t budget = 0;  // decoded values left; shared references cannot blow up
  uint64_t decoded = 0;
  std::function<bool()> keepGoing;
  std::map<std::string, ArchivedClassDecoder> decoders;

  plist_t objectAt(uint64_t uid) {
    if (uid >= objects.size()) malformedArchive("reference out of range");
    return objects[uid];
  }

  static uint64_t uidOf(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_UID) malformedArchive("reference expected");
    uint64_t uid = 0;
    plist_get_uid_val(node, &uid);
    return uid;
  }

  // Each step is checked because the bytes may hold anything: $class must be a UID, it must lead
  // to a dictionary, and $classname must be a text. The $classes chain is not consulted.
  std::string classNameOf(plist_t entry) {
    plist_t classEntry = objectAt(uidOf(plist_dict_get_item(entry, "$class")));
    if (plist_get_node_type(classEntry) != PLIST_DICT) malformedArchive("class entry expected");
    plist_t name = plist_dict_get_item(classEntry, "$classname");
    if (!name || plist_get_node_type(name) != PLIST_STRING) malformedArchive("class name expected");
    return plistnode::toValue(name).stringValue();
  }

  // Booleans, integers and reals all count as NSNumber. A plain date node is accepted as well,
  // although the archiver writes dates as class entries.
  static std::string standardClassOf(plist_t node) {
    switch (plist_get_node_type(node)) {
      case PLIST_STRING: return KeyedArchiver::kStringClass;
      case PLIST_BOOLEAN:
      case PLIST_UINT:
      case PLIST_REAL: return KeyedArchiver::kNumberClass;
      case PLIST_DATA: return KeyedArchiver::kDataClass;
      case PLIST_DATE: return KeyedArchiver::kDateClass;
      default: malformedArchive("unexpected object form");
    }
  }

  // The class an entry is checked as: mutable and byte forms count as their standard class.
  static std::string checkedClass(const std::string& name) {
    // The mapped name is the one looked up in the allowed set, so a set has to name NSDictionary
    // for an NSMutableDictionary entry to pass.
    if (name == kMutableArrayClass) return KeyedArchiver::kArrayClass;
    if (name == kMutableDictionaryClass) return KeyedArchiver::kDictionaryClass;
    if (name == kByteStringClass) return KeyedArchiver::kStringClass;
    return name;
  }

  // Without a set every name passes here, and decoderOf still refuses classes that are not
  // registered. The error carries the name as written in the archive, not the mapped one.
  static void check(const std::string& name, const std::optional<ClassSet>& allowed) {
    if (allowed && !allowed->count(checkedClass(name))) classNotAllowed(name);
  }

  // Inside an allowed collection the standard values are allowed too.
  static std::optional<ClassSet> contentsSet(const std::optional<ClassSet>& allowed) {
    if (!allowed) return std::nullopt;
    ClassSet set = *allowed;
    set.insert(standardClasses().begin(), standardClasses().end());
    return set;
  }

  PlistArray decodeUIDArray(plist_t entry, const char* key, const std::optional<ClassSet>& allowed,
                            KeyedUnarchiver& owner) {
    plist_t list = plist_dict_get_item(entry, key);
    if (!list || plist_get_node_type(list) != PLIST_ARRAY) malformedArchive(std::string(key) + " expected");
    PlistArray values;
    values.reserve(plist_array_get_size(list));
    plistnode::forEachArrayItem(list, [&](plist_t item) { values.push_back(decode(uidOf(item), allowed, owner)); });
    return values;
  }

  // Checks the class before touching any field. The built-in forms are tried before the registry,
  // so a decoder registered under a name such as NSArray or NSDate is not reached.
  PlistValue decodeEntry(plist_t entry, const std::optional<ClassSet>& allowed, KeyedUnarchiver& owner) {
    std::string name = classNameOf(entry);
    check(name, allowed);
    std::string checked = checkedClass(name);
    if (checked == KeyedArchiver::kArrayClass) return decodeUIDArray(entry, "NS.objects", contentsSet(allowed), owner);
    if (checked == KeyedArchiver::kDictionaryClass) return decodeDictionary(entry, allowed, owner);
    if (name == kByteStringClass) {
      PlistValue bytes = fieldValue(entry, "NS.bytes");
      if (!bytes.data()) malformedArchive("bytes expected");
      return std::string(bytes.data()->begin(), bytes.data()->end());
    }
    if (name == KeyedArchiver::kNullClass) return {};
    if (name == KeyedArchiver::kDateClass) {
      PlistValue time = fieldValue(entry, "NS.time");
      std::optional<PlistDate> date = dateFromReferenceInterval(time.realValue(NAN));
      if (!date) malformedArchive("date expected");
      return *date;
    }
    return decodeRegistered(entry, name, allowed, owner);
  }

  PlistValue decodeDictionary(plist_t entry, const std::optional<ClassSet>& allowed, KeyedUnarchiver& owner) {
    // Keys are held to texts whatever the caller allows, while values get the widened contents
    // set.
    PlistArray keys = decodeUIDArray(entry, "NS.keys", ClassSet{KeyedArchiver::kStringClass}, owner);
    PlistArray values = decodeUIDArray(entry, "NS.objects", contentsSet(allowed), owner);
    if (keys.size() != values.size()) malformedArchive("keys and values differ in number");
    PlistDictionary dict;
    // If a key occurs twice, the later value replaces the earlier one.
    for (size_t i = 0; i < keys.size(); ++i) dict[keys[i].stringValue()] = std::move(values[i]);
    return dict;
  }

  PlistValue decodeRegistered(plist_t entry, const std::string& name, const std::optional<ClassSet>& allowed,
                              KeyedUnarchiver& owner) {
    // This reference stays good while nested objects are decoded: they may add to decoders, but
    // inserting into a std::map does not move its elements.
    const ArchivedClassDecoder& decoder = decoderOf(name);
    plist_t savedEntry = current;
    std::string savedName = owner.className_;
    std::optional<ClassSet> savedAllowed = std::move(owner.allowed_);
    current = entry;
    owner.className_ = name;
    // The decoder's own decodeObject calls work from this set. When the object was reached without
    // a set, the enclosing one stays in force.
    owner.allowed_ = allowed ? allowed : savedAllowed;
    // Puts the three fields back even if the decoder throws, so an enclosing decoder goes on
    // reading its own entry under its own name and set.
    struct Restore {
      Impl& impl;
      KeyedUnarchiver& owner;
      plist_t entry;
      std::string name;
      std::optional<ClassSet> allowed;
      ~Restore() {
        impl.current = entry;
        owner.className_ = std::move(name);
        owner.allowed_ = std::move(allowed);
      }
    } restore{*this, owner, savedEntry, savedName, savedAllowed};
    PlistObjectRef object = decoder(owner);
    return object ? PlistValue(std::move(object)) : PlistValue();
  }

  // The decoder of a registered class, looked up once per class and archive.
  const ArchivedClassDecoder& decoderOf(const std::string& name) {
    auto found = decoders.find(name);
    if (found != decoders.end()) return found->second;
    auto registered = registeredClass(name);
    if (!registered) classNotAllowed(name);
    return decoders.emplace(name, std::move(registered->decoder)).first->second;
  }

  static PlistValue fieldValue(plist_t entry, const char* key) {
    plist_t node = plist_dict_get_item(entry, key);
    // A UID is a reference and not a plain value, so it reads as None here; such fields are
    // followed by decodeObject.
    if (!node || plist_get_node_type(node) == PLIST_UID) return {};
    return plistnode::toValue(node);
  }

  PlistValue decode(uint64_t uid, const std::optional<ClassSet>& allowed, KeyedUnarchiver& owner) {
    // Answered before the budget and the allowed set are looked at: a None costs nothing and is
    // accepted everywhere.
    if (uid == 0) return {};
    if (budget == 0) malformedArchive("too many values");
    --budget;
    // decoded counts followed references, None excluded, so the callback is first asked at value
    // 4096 and then at 8192; a smaller archive finishes without being asked.
    if (++decoded % KeyedUnarchiver::Limits::kValuesPerCheck == 0 && keepGoing && !keepGoing())
      raisePlistFailure("Data", "decoding stopped", {{".DataBad", true}});
    plist_t node = objectAt(uid);
    if (inProgress[uid]) malformedArchive("reference cycle");
    if (depth >= kMaxDepth) malformedArchive("nesting too deep");
    // Marks the slots on the path from the root to here, not all those seen. An entry may thus be
    // reached twice side by side, while meeting it again inside itself is a cycle. The checks
    // above throw before the mark is set, so Leave has nothing to undo for them.
    inProgress[uid] = true;
    ++depth;
    struct Leave {
      Impl& impl;
      uint64_t uid;
      ~Leave() {
        impl.inProgress[uid] = false;
        --impl.depth;
      }
    } leave{*this, uid};
    if (plist_get_node_type(node) == PLIST_DICT) return decodeEntry(node, allowed, owner);
    check(standardClassOf(node), allowed);
    return plistnode::toValue(node);
  }

  void open(const PlistData& data) {
    archive.node = plistnode::parse(data);
    plist_t root = archive.node;
    if (plist_get_node_type(root) != PLIST_DICT) malformedArchive("archive is not a dictionary");
    PlistValue archiver = fieldValue(root, "$archiver");
    if (archiver.stringValue() != KeyedArchiver::kArchiverName) malformedArchive("unknown archiver");
    if (!fieldValue(root, "$version").isNumber()) malformedArchive("version expected");
    plist_t list = plist_dict_get_item(root, "$objects");
    if (!list || plist_get_node_type(list) != PLIST_ARRAY) malformedArchive("objects expected");
    objects = plistnode::arrayItems(list);
    if (objects.empty()) malformedArchive("no objects");
    inProgress.assign(objects.size(), false);
    // Each reference may be followed a few times over; shared references that double at
    // each level would otherwise expand beyond any memory.
    budget = 1024 + 4 * (uint64_t(objects.size()) + referenceCount(list, 0));
  }

  // Counts the UIDs in $objects for the budget. The list is level 0, an entry 1, its NS.objects 2
  // and the UIDs 3; containers below level 3 count as nothing, which bounds the recursion. Four
  // slots with 101 references give a budget of 1024 + 4 * (4 + 101) = 1444.
  static uint64_t referenceCount(plist_t node, int depth) {
    switch (plist_get_node_type(node)) {
      case PLIST_UID: return 1;
      case PLIST_ARRAY: {
        if (depth > 3) return 0;
        uint64_t total = 0;
        plistnode::forEachArrayItem(node, [&](plist_t item) { total += referenceCount(item, depth + 1); });
        return total;
      }
      case PLIST_DICT: {
        if (depth > 3) return 0;
        uint64_t total = 0;
        plistnode::forEachDictionaryItem(node, [&](const std::string&, plist_t item) {
          total += referenceCount(item, depth + 1);
        });
        return total;
      }
      default: return 0;
    }
  }

  uint64_t rootUID() {
    plist_t top = plist_dict_get_item(archive.node, "$top");
    if (!top || plist_get_node_type(top) != PLIST_DICT) malformedArchive("top expected");
    return uidOf(plist_dict_get_item(top, "root"));
  }
};

KeyedUnarchiver::KeyedUnarchiver() : impl_(std::make_unique<Impl>()) {}
KeyedUnarchiver::~KeyedUnarchiver() = default;

PlistValue KeyedUnarchiver::unarchivedValue(const PlistData& data, const std::optional<ClassSet>& allowed) {
  return unarchivedValue(data, allowed, Limits{});
}

PlistValue KeyedUnarchiver::unarchivedValue(const PlistData& data, const std::optional<ClassSet>& allowed,
                                            const Limits& limits) {
  KeyedUnarchiver unarchiver;
  unarchiver.allowed_ = allowed;
  Impl& impl = *unarchiver.impl_;
  impl.open(data);
  // The caller's limit can lower the budget but not raise it; zero leaves the one computed by
  // open.
  if (limits.maxValues) impl.budget = std::min(impl.budget, limits.maxValues);
  impl.keepGoing = limits.keepGoing;
  return impl.decode(impl.rootUID(), allowed, unarchiver);
}

// Also true for a field stored as None, which is there as UID 0. That tells it apart from an
// absent field, where decodeObject returns None in both cases.
bool KeyedUnarchiver::containsValue(const std::string& key) const {
  return impl_->current && plist_dict_get_item(impl_->current, key.c_str()) != nullptr;
}

PlistValue KeyedUnarchiver::decodeObject(const std::string& key) {
  if (!impl_->current) malformedArchive("field read outside an object");
  plist_t node = plist_dict_get_item(impl_->current, key.c_str());
  if (!node) return {};
  return impl_->decode(Impl::uidOf(node), Impl::contentsSet(allowed_), *this);
}

PlistValue KeyedUnarchiver::decodeObject(const std::string& key, const ClassSet& allowed) {
  if (!impl_->current) malformedArchive("field read outside an object");
  plist_t node = plist_dict_get_item(impl_->current, key.c_str());
  if (!node) return {};
  return impl_->decode(Impl::uidOf(node), allowed, *this);
}

PlistValue KeyedUnarchiver::decodePlainValue(const std::string& key) const {
  if (!impl_->current) return {};
  return Impl::fieldValue(impl_->current, key.c_str());
}

bool KeyedUnarchiver::decodeBool(const std::string& key) {
  if (!impl_->current) return false;
  return Impl::fieldValue(impl_->current, key.c_str()).boolValue();
}

int64_t KeyedUnarchiver::decodeInt64(const std::string& key) {
  if (!impl_->current) return 0;
  PlistValue value = Impl::fieldValue(impl_->current, key.c_str());
  // The test below is written as a negated range so that NaN, which fails both comparisons, is
  // refused too. 9.2e18 lies just under 2^63, about 9.223e18.
  if (value.kind() == PlistValue::Kind::Real) {
    double d = value.realValue();
    // Out-of-range conversions are undefined; a damaged archive must not reach one.
    if (!(d >= -9.2e18 && d <= 9.2e18)) malformedArchive("integer expected");
  }
  return value.intValue();
}

double KeyedUnarchiver::decodeDouble(const std::string& key) {
  if (!impl_->current) return 0;
  return Impl::fieldValue(impl_->current, key.c_str()).realValue();
}

// ---------------------------------------------------------------- NSURL

void ArchivedURL::encodeWithCoder(KeyedArchiver& coder) const {
  // Writes UID 0 under NS.base, which decode reads back as None and takes as the sign of an
  // absolute URL.
  coder.encodeObject(PlistValue(), "NS.base");
  coder.encodeObject(url_, "NS.relative");
}

bool ArchivedURL::isEqual(const PlistObject& other) const {
  auto url = dynamic_cast<const ArchivedURL*>(&other);
  return url && url->url_ == url_;
}

PlistObjectRef ArchivedURL::decode(KeyedUnarchiver& coder) {
  PlistValue text = coder.decodeObject("NS.relative", {KeyedArchiver::kStringClass});
  // A null result reaches the reader as None rather than as an error, so a URL with a base does
  // not spoil the rest of the archive.
  if (!text.isString() || !coder.decodeObject("NS.base").isNone()) return nullptr;
  return std::make_shared<ArchivedURL>(text.stringValue());
}

}  // namespace kavrell
