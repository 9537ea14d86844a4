// The client's generic icon buffers, by generic icon number (IconFormat.h): the plain
// folder, document, computer, hard disk and unknown-item icons drawn through the
// IconSource, then the outlined folder, document and hard disk made from those plain
// buffers. Made once per process, on first use. The type of a number is
// GenericIconTypeForNumber (IconFormat.h), the same table.
//
// Threads: any.
#pragma once

#include <array>
#include <cstdint>

#include "catalog/metadata/SystemIconBuffer.h"

namespace kavrell {

const std::array<SystemIconBuffer::Ref, kGenericIconCount>& ClientGenericIconBuffers();

// The first generic buffer of the type (the plain one, since those come first), or null.
SystemIconBuffer::Ref GenericIconBufferForType(uint32_t type);
// The buffer of a generic number, or null for any other number.
SystemIconBuffer::Ref GenericIconBufferForNumber(uint32_t number);

}  // namespace kavrell
