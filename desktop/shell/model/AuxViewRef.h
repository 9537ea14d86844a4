// AuxViewRef: a view of the sidebar editors as the model passes it around (a QWidget*
// in the views library); opaque to models, compared by identity.
#pragma once

namespace kavrell {

using AuxViewRef = void*;

}  // namespace kavrell
