// The upgrade of archives of an older format.
#include "commands/RepositoryCommand.h"

namespace kavrell {

void RepositoryCommand::pre30Upgrade() {}

}  // namespace kavrell
