// The client program's start-up routine: every registration kavrell-client makes before
// its first window, the model's (registerClientModelClasses) and the views' value
// classes read from saved window states. The program's main and the client's window
// tests call it, so that no test passes on a registration the program lacks. Calling
// it again does nothing.
#pragma once

namespace kavrell {

void registerClientClasses();

}  // namespace kavrell
