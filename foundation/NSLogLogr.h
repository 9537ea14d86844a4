// NSLogLogr: sends each record's message alone to the system log (SystemLog), at a
// type chosen by classification: 0-3 default, 4-5 error, 6-7 info, 9 debug; 8
// "Subrosa" is never written. Records do not nest: a record answers the line it was
// given. Bypasses the logger queue and the rate limit; any thread may call it.
#pragma once

#include "foundation/Logr.h"

namespace kavrell {

class NSLogLogr : public Logr {
 public:
  NSLogLogr() = default;
  LogLine log(int classification, const LogLine& parent, const std::string& message, bool instance) override;
  void close() override {}
};

}  // namespace kavrell
