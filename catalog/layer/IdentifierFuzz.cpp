// Fuzz target: the identifiers read from records and from other processes. Byte 0 picks
// the decoder: 0 owner, 1 session, 2 volume, 3 folder (byte forms), 4 fully qualified
// chain, 5 volume, 6 owner (keyed archives); the rest is the input. What decodes is used
// as its readers use it, written again into a buffer of its own size estimate and read
// back. Bad input must raise "Data" with ".DataBad", nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/SessionIdentifier.h"
#include "catalog/layer/VolumeIdentifier.h"

namespace kavrell {
namespace {

using Bytes = std::vector<uint8_t>;

// The object written into exactly its size estimate (a short estimate raises "Bug").
Bytes rewrite(WritableContent& object) {
  Bytes buffer(object.sizeEstimate());
  ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
  object.assembleContents(writer);
  buffer.resize(writer.length());
  writer.close();
  return buffer;
}

template <class T>
std::shared_ptr<T> readAll(const Bytes& bytes) {
  ByteStreamReader reader(bytes.data(), bytes.size(), nullptr, nullptr);
  return std::make_shared<T>(reader);
}

// Written again, the object reads back to the same bytes.
template <class T>
void roundTrip(T& object) {
  Bytes first = rewrite(object);
  auto again = readAll<T>(first);
  if (rewrite(*again) != first) std::abort();
}

void useVolume(const VolumeIdentifier& volume) {
  volume.description();
  volume.syntheticUUID();
  volume.hash();
  volume.matchesVolumeID(volume);
  volume.copy()->matchesVolumeID(volume);
}

void useChain(const FullyQualifiedIdentifier& chain) {
  chain.compositePath();
  chain.description();
  chain.hash();
  if (!chain.isEqual(chain)) std::abort();
  chain.identifiers();
  chain.conformed();
  if (auto directory = chain.directoryIdentifier()) directory->compositePath();
  FullyQualifiedIdentifier::unarchived(FullyQualifiedIdentifier::archivedData(chain.copy()));
}

void decode(uint8_t kind, const Bytes& input) {
  switch (kind % 7) {
    case 0: {
      auto owner = readAll<ClientIdentifier>(input);
      owner->description();
      roundTrip(*owner);
      break;
    }
    case 1: {
      auto session = readAll<SessionIdentifier>(input);
      roundTrip(*session);
      break;
    }
    case 2: {
      auto volume = readAll<VolumeIdentifier>(input);
      useVolume(*volume);
      // The legacy form is written back in the full form; only that form must round-trip.
      auto rewritten = readAll<VolumeIdentifier>(rewrite(*volume));
      roundTrip(*rewritten);
      break;
    }
    case 3: {
      auto folder = readAll<SimpleDirectoryIdentifier>(input);
      folder->compositePath();
      folder->leafComponent();
      folder->description();
      folder->hash();
      folder->repairedDoubleRoot();
      if (!folder->isEqual(*folder)) std::abort();
      auto rewritten = readAll<SimpleDirectoryIdentifier>(rewrite(*folder));
      roundTrip(*rewritten);
      folder->decarbonizeLegacyPathComponents();
      break;
    }
    case 4:
      useChain(*FullyQualifiedIdentifier::unarchived(input));
      break;
    case 5: {
      VolumeIdentifierRef volume = VolumeIdentifier::unarchived(input);
      useVolume(*volume);
      VolumeIdentifier::unarchived(VolumeIdentifier::archivedData(volume));
      break;
    }
    case 6: {
      ClientIdentifierRef owner = ClientIdentifier::unarchived(input);
      owner->description();
      ClientIdentifier::unarchived(ClientIdentifier::archivedData(owner));
      break;
    }
  }
}

}  // namespace
}  // namespace kavrell

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  if (size < 1) return 0;
  const std::vector<uint8_t> input(data + 1, data + size);
  try {
    decode(data[0], input);
  } catch (const KLException& e) {
    if (e.name() != KLException::Data || !e.hasFlag(".DataBad")) std::abort();
  }
  return 0;
}
