/*
 * Registers the model's classes first, then the value classes of the repository window's state.
 */
#include "desktop/app/views/ClientRegistration.h"

#include "desktop/app/model/ClientModelRegistration.h"
#include "desktop/app/views/RepositoryWindowState.h"

namespace kavrell {

void registerClientClasses() {
  registerClientModelClasses();
  RepositoryWindowState::registerValueClasses();
}

}  // namespace kavrell
