// XRefWrapper: the verb "xref". Runs the dump command's cross-reference mode inside the
// tool's own process: the table of the archive's records goes to the file -P/--xfile
// names, or, without one, to a file the command names after the archive and the time;
// the dump's --outfile is refused. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "tool/DumpCommandWrapper.h"

namespace kavrell {

class XRefWrapper : public DumpCommandWrapper {
 public:
  explicit XRefWrapper(const ToolVerbProfile& profile);

  static const ToolOptionTable& argsDef();
  std::vector<const ToolOptionTable*> optionTables() const override {
    return withTable(argsDef(), DumpCommandWrapper::optionTables());
  }

  void initCommandProcess() override;
  // The path as given; the command makes it absolute.
  void xfileOption(const std::string& path);
  // -o/--outfile is refused before anything is made: the table goes to --xfile.
  void refuseOutfileOption(const std::string& path);
  bool takesOption(const std::string& longName) const override {
    return longName != "outfile" && DumpCommandWrapper::takesOption(longName);
  }
};

}  // namespace kavrell
