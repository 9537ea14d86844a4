// NullLogr: discards every record; the first record of the process puts the notice
// "log output is being discarded" in the system log. Records still get identifiers
// (the next child of the given line; none without one). Any thread may call it.
#pragma once

#include "foundation/Logr.h"

namespace kavrell {

class NullLogr : public Logr {
 public:
  NullLogr() = default;
  LogLine log(int classification, const LogLine& parent, const std::string& message, bool instance) override;
};

}  // namespace kavrell
