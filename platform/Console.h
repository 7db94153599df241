// The keyboard of the console, as the platform's own parts see it.
#pragma once

namespace platform {

// Puts standard input in the task's terminal mode (keys one by one, no echo)
// when it is a terminal that the task may use; the mode is given back when
// the process ends normally. Later calls do nothing. The keyboard test takes
// the mode itself when nothing has taken it before.
void takeTerminalMode();

}  // namespace platform
