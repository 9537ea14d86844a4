/*
 * Builds one table of icon buffers on first use and answers lookups by type or number from it.
 * Plain buffers fill the first five slots, and each later slot wraps the plain buffer of its type.
 */
#include "desktop/shell/model/GenericIconBuffers.h"

#include "desktop/shell/model/DrawnSystemIconBuffer.h"
#include "desktop/shell/model/SystemOutlinedIconBuffer.h"

namespace kavrell {

namespace {

// The plain buffers take the first numbers; the outlined ones follow.
constexpr unsigned kPlainGenericIconCount = 5;

}  // namespace

const std::array<SystemIconBuffer::Ref, kGenericIconCount>& ClientGenericIconBuffers() {
  // Initialisation of a local static runs once even when several threads arrive together.
  static const std::array<SystemIconBuffer::Ref, kGenericIconCount> buffers = [] {
    std::array<SystemIconBuffer::Ref, kGenericIconCount> made;
    for (unsigned i = 0; i < kPlainGenericIconCount; ++i)
      made[i] = std::make_shared<DrawnSystemIconBuffer>(kGenericIconTypes[i]);
    // Each type listed after the fifth must repeat a plain one, or its slot stays null and the
    // lookup by type would dereference it.
    for (unsigned i = kPlainGenericIconCount; i < kGenericIconCount; ++i) {
      // The plain buffer of the same type is the outline's source.
      for (unsigned plain = 0; plain < kPlainGenericIconCount; ++plain)
        if (made[plain]->type() == kGenericIconTypes[i])
          made[i] = std::make_shared<SystemOutlinedIconBuffer>(made[plain]);
    }
    return made;
  }();
  return buffers;
}

SystemIconBuffer::Ref GenericIconBufferForType(uint32_t type) {
  for (const auto& buffer : ClientGenericIconBuffers())
    if (buffer->type() == type) return buffer;
  return nullptr;
}

SystemIconBuffer::Ref GenericIconBufferForNumber(uint32_t number) {
  if (!IsGenericIconNumber(number)) return nullptr;
  return ClientGenericIconBuffers()[number - kFirstGenericIconNumber];
}

}  // namespace kavrell
