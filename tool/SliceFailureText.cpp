/*
 * Builds the message piece by piece, with textDetail deciding whether a detail counts as present.
 */
#include "tool/SliceFailureText.h"

#include <optional>

#include "foundation/KLException.h"

namespace kavrell {

namespace {

std::optional<std::string> textDetail(const KLException& failure, const char* key) {
  auto found = failure.details().find(key);
  // A missing key, a value that is no string and an empty string all count as absent, so no empty
  // brackets are printed.
  if (found == failure.details().end() || !found->second.isString() || found->second.stringValue().empty()) {
    return std::nullopt;
  }
  return found->second.stringValue();
}

}  // namespace

std::string failureTextNamingSlice(const KLException& failure) {
  const std::optional<std::string> slice = textDetail(failure, "slice");
  if (!slice) return failure.reason();
  const std::optional<std::string> layers = textDetail(failure, "layers");
  // Layers "2" and slice "web" give " (2, web)"; without layers it is " (web)".
  std::string text = failure.reason() + " (" + (layers ? *layers + ", " : std::string()) + *slice + ")";
  if (auto why = textDetail(failure, "reason")) text += ": " + *why;
  if (auto problem = textDetail(failure, "problem")) text += " (" + *problem + ")";
  return text;
}

}  // namespace kavrell
