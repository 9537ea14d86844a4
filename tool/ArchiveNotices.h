// What an archive's open goes on without (a missing companion file of its data file)
// is told to the user on standard error, one line each ("* " and the text), beside the
// warning in the log.
#pragma once

namespace kavrell {

// Registers the printer with the archive package; once at start-up.
void registerArchiveNotices();

}  // namespace kavrell
