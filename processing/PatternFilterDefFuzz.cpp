// libFuzzer target: pattern files and single pattern texts, as users write them.
// Invariants: nothing crashes or hangs; a valid pattern's canonical text compiles to the
// same canonical text; building a filter never raises.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/NullLogr.h"
#include "processing/PatternFilterDef.h"

using namespace kavrell;

namespace {

void check(const std::shared_ptr<PatternFilterDef>& definition, const std::optional<PatternFilterDef::Environment>& env) {
  std::string canonical = definition->canonicalPattern();
  PatternFilterDef again(canonical);
  again.configure(env);
  if (!again.valid() || again.canonicalPattern() != canonical) std::abort();
  definition->simplify();
  definition->filter();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    Logr::setSharedLogger(std::make_shared<NullLogr>());
    return true;
  }();
  (void)quiet;
  std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& env : {PatternFilterDef::itemEnvironment(), PatternFilterDef::repositoryEnvironment()}) {
    if (auto definitions = PatternFilterDef::filterDefsFromText(text, env)) {
      for (const auto& definition : *definitions) check(definition, env);
    }
    PatternFilterDef whole(text);
    whole.configure(env);
    if (whole.valid()) {
      check(whole.copyDefinition(), env);
    } else if (!whole.compilationError()) {
      std::abort();  // an invalid pattern always says why
    }
  }
  return 0;
}
