// Ctrl-C in the terminal, SIGTERM from a session manager or a script, SIGHUP when the terminal
// goes away: the application ends its event loop and exits normally (code 0) instead of dying
// in the middle of a frame.
#pragma once

namespace tarvelo {

// Call once, after the application object exists.
void quitOnTermination();

} // namespace tarvelo
