#pragma once
// The toolkit's beep: the one sound a control makes when it refuses what the user did.
// In the program it is the desktop's bell (QApplication::beep); without a GUI application
// object (a headless command) it is silent. Every beep is counted, and a hook can watch them,
// so tests can tell how many refusals a control reported.

#include <cstdint>
#include <functional>

namespace halverd {

// Sounds the beep once.
void beep();

// How many beeps have sounded in this process.
uint64_t beepCount();

// Called at every beep, before the sound; none to remove it. Answers the hook it replaces.
using BeepHook = std::function<void()>;
BeepHook setBeepHook(BeepHook hook);

}  // namespace halverd
