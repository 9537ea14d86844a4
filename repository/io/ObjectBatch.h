// Object batches: an ordered array of objects of mixed classes stored as consecutive
// envelopes: one header envelope naming the classes and telling which object has
// which class, then one data envelope per object holding its byte stream.
//
// Header content (byte-stream coding): u8 mode, u32 count n, the distinct class names
// (u16 count, then each as a string), then the class of each object:
//   mode 1: a u32 class index per object;  mode 2: a u8 class index per object;
//   mode 3: for each class index k from 1 to names - 1: u32 r, then r pairs
//           (u32 location, u32 length) of runs of objects of class k; every other
//           object has class 0.
//
// Objects are identified by class name through ObjectBatchClasses, the table of
// classes that may appear in a batch (name, C++ type, and how to read one). A class
// must be registered before its objects are written or read; a name the table lacks
// makes a batch unreadable.
//
// Threads: objects are encoded (writing) or decoded (reading) concurrently on the
// global worker queue; envelopes are written in order on the serial queue
// "envelope.sink.objects" and read in order on the calling thread. Objects must be
// safe to encode while other objects of the batch are encoded. The sink's or source's
// maxContentLength is raised to 0xFFFFF0 for the duration of the call only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "repository/io/ReadableContent.h"

namespace kavrell {

class EnvelopeSink;
class EnvelopeSource;

namespace ObjectBatchFormat {
constexpr uint8_t kModeIndex32 = 1;
constexpr uint8_t kModeIndex8 = 2;
constexpr uint8_t kModeRuns = 3;
}  // namespace ObjectBatchFormat

// The process-wide table of classes whose objects batches hold. Locked; any thread.
class ObjectBatchClasses {
 public:
  using Make = std::function<std::shared_ptr<ReadableContent>(ByteStreamReader&)>;

  // Registers (or replaces) a class under its stored name.
  static void registerClass(const std::string& name, const std::type_info& type, Make make);
  template <ReadableFromStream T>
    requires std::derived_from<T, ReadableContent> && std::derived_from<T, WritableContent>
  static void registerClass(const std::string& name) {
    registerClass(name, typeid(T), ReadableClass::of<T>(name).make);
  }

  // The stored name of an object's class, if registered.
  static std::optional<std::string> nameOfObject(const WritableContent& object);
  // How to read an object of a stored class name, if registered.
  static std::optional<ReadableClass> classNamed(const std::string& name);
};

// Writes the objects as a batch at the position and returns the position just after
// the last object envelope. An object of an unregistered class raises "Bug".
uint64_t writeSomeObjects(EnvelopeSink& sink, const std::vector<std::shared_ptr<WritableContent>>& objects,
                          uint64_t position);

// Reads the batch at the position: its objects in order (empty for a count of 0).
// A damaged batch (mode outside 1-3, a class index beyond the names, a run beyond the
// batch, an unknown class name, fewer envelopes than the count) raises "Data" with
// ".DataBad"; envelope and object failures pass through.
std::vector<std::shared_ptr<ReadableContent>> readSomeObjectsAtPosition(EnvelopeSource& source, uint64_t position);

}  // namespace kavrell
