// The deferred de-duplication pass.
#include "commands/RepositoryCommand.h"

namespace kavrell {

void RepositoryCommand::deDuplicate() {}

}  // namespace kavrell
