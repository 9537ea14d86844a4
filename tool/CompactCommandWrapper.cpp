/*
 * Checks the --minfree text as the option is parsed and holds the accepted ratio until setup
 * passes it to the command. Without the option the ratio stays unset and setup leaves the
 * command's own value alone.
 */
#include "tool/CompactCommandWrapper.h"

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "commands/CompactCommand.h"
#include "foundation/KLException.h"
#include "ipc/CommandMessaging.h"

namespace kavrell {

CompactCommandWrapper::CompactCommandWrapper(const ToolVerbProfile& profile) : RepositoryCommandWrapper(profile) {}

const ToolOptionTable& CompactCommandWrapper::argsDef() {
  static const ToolOptionTable table = {
      {0, "minfree", true, 0, toolOption(&CompactCommandWrapper::minFreeOption)},
  };
  return table;
}

void CompactCommandWrapper::minFreeOption(const std::string& text) {
  // The whole text must read as a decimal number.
  static const std::regex decimal(R"([+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?)");
  // strtod alone would read the 0.5 out of "0.5x" and would take "nan", which passes both range
  // comparisons below.
  if (!std::regex_match(text, decimal)) invalidArgument(text, "Unrecognized free space amount");
  const double value = std::strtod(text.c_str(), nullptr);
  // Both ends are allowed. "1e-1" gives 0.1 and is kept; "-0.1" and "25" match the pattern and are
  // refused here.
  if (value < 0 || value > 0.9) {
    char range[128];
    std::snprintf(range, sizeof range, "Free space amount must be a value between %.2f (%d%%) and %.2f (%d%%)", 0.0, 0,
                  0.9, 90);
    invalidArgument(text, range);
  }
  minimumFreeRatio_ = value;
}

void CompactCommandWrapper::setup() {
  if (minimumFreeRatio_) {
    const double ratio = *minimumFreeRatio_;
    performOnCommand([&](CommandMessaging& command) {
      auto* compact = dynamic_cast<CompactCommand*>(&command);
      if (!compact) throw KLException(KLException::Bug, "the compact verb runs another command");
      compact->setMinimumFreeRatio(ratio);
    });
  }
  RepositoryCommandWrapper::setup();
}

}  // namespace kavrell
