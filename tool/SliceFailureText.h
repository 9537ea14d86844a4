// SliceFailureText: the text the tool prints for a failed command, with the stack slice
// it concerns when the failure names one ("slice": its folder in the stack, "layers":
// its place in the stack's layers, "reason" and "problem": why it could not be used), so
// that a refused or damaged slice is named on the terminal and not only in the log.
#pragma once

#include <string>

namespace kavrell {

class KLException;

// "<reason> (<layers>, <slice>): <why> (<problem>)", each part only where the failure
// carries it; the plain reason for a failure that names no slice.
std::string failureTextNamingSlice(const KLException& failure);

}  // namespace kavrell
