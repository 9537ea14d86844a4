// ToolWrapperRegistry: makes verb wrappers by class name (the wrapper-class field of a
// verb row). Wrapper groups register their classes in registerToolWrappers() at start-up,
// before any lookup; lookups and registrations may come from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tool/ToolVerbTable.h"

namespace kavrell {

class ToolWrapper;

class ToolWrapperRegistry {
 public:
  using Factory = std::function<std::unique_ptr<ToolWrapper>(const ToolVerbProfile&)>;

  // A later registration under the same name replaces the earlier one.
  static void registerClass(const std::string& className, Factory factory);
  template <class W>
  static void registerClass(const std::string& className) {
    registerClass(className, [](const ToolVerbProfile& profile) { return std::make_unique<W>(profile); });
  }
  static bool isRegistered(const std::string& className);
  // A new, prepared wrapper (ToolWrapper::prepare has run) for the row; none when the
  // row's class is not registered.
  static std::unique_ptr<ToolWrapper> makeWrapper(const ToolVerbProfile& profile);
  // A wrapper for the row that is not prepared: only its option tables may be read (the
  // help texts); none when the row's class is not registered.
  static std::unique_ptr<ToolWrapper> makeUnpreparedWrapper(const ToolVerbProfile& profile);
  static void unregisterClass(const std::string& className);
  // Forgets every registration (tests).
  static void clear();
};

}  // namespace kavrell
