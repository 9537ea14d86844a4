#pragma once

namespace kavrell {

// A process keeps its log in the library of the user it works for. A user whose home
// folder is missing or cannot be written (system accounts such as nobody) has no place
// for it; the console stand-in would then pour every record, each failure with its
// trace, onto standard error. Called before the first record: makes the log folder when
// it is missing, or says in one line on standard error that no log is kept and from
// then on discards every record. Answers whether the log is kept.
bool keepNoLogWithoutLogFolder();

}  // namespace kavrell
