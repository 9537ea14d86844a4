// LayerEmptyDetails: details that know only a name (a client or volume made during a
// capture, a folder without a record). Transparent: they carry no metadata of their own.
//
// Immutable after construction; may be shared between threads.
#pragma once

#include <optional>
#include <string>

#include "catalog/layer/LayerDetails.h"

namespace kavrell {

class LayerEmptyDetails : public LayerDetails {
 public:
  explicit LayerEmptyDetails(std::optional<std::string> name);
  static std::shared_ptr<LayerEmptyDetails> make(std::optional<std::string> name);

  std::string className() const override { return "LayerEmptyDetails"; }
  std::optional<std::string> name() override;
  bool isTransparent() override { return true; }

 private:
  const std::optional<std::string> name_;
};

}  // namespace kavrell
