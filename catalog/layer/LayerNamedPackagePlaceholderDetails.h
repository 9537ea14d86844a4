// LayerNamedPackagePlaceholderDetails: a folder placeholder that also knows the folder's
// name, so asking the name reads nothing. Made for folders created with a name, for
// volumes given their directory record, and by folding directory-record details.
#pragma once

#include <string>

#include "catalog/layer/LayerPackagePlaceholderDetails.h"

namespace kavrell {

class LayerNamedPackagePlaceholderDetails : public LayerPackagePlaceholderDetails {
 public:
  LayerNamedPackagePlaceholderDetails(uint32_t packageNumber, const std::shared_ptr<LayerContainerNode>& owner,
                                      std::string name);
  static std::shared_ptr<LayerNamedPackagePlaceholderDetails> make(uint32_t packageNumber,
                                                                   const std::shared_ptr<LayerContainerNode>& owner,
                                                                   std::string name);

  std::string className() const override { return "LayerNamedPackagePlaceholderDetails"; }
  std::optional<std::string> name() override { return temporaryName_; }

 private:
  const std::string temporaryName_;
};

}  // namespace kavrell
