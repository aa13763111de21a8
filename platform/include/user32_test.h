// What tests read and drive of the POSIX window manager (Linux builds only): the virtual
// clock of timers, the idle state of the GUI thread, and a reset between tests.
#pragma once

#include "win32.h"

#include <cstdint>
#include <functional>
#include <string>

namespace platform_user32 {

// Destroys every window (without messages), empties the queue, removes timers and the
// quit request. The virtual clock keeps its value.
void Reset();

// Milliseconds of the virtual clock that timers run on.
std::uint64_t Now();

// Waits until the GUI thread blocks in GetMessageW with nothing queued and no timer due,
// or `stop()` holds (checked whenever the window manager changes, and after Wake()).
// False after `realTimeoutMs` of real time.
bool WaitIdle(const std::function<bool()>& stop, int realTimeoutMs = 20000);
// Lets `stop` conditions of WaitIdle be checked again (e.g. after the GUI thread ended).
void Wake();

// Moves the virtual clock forward by `milliseconds`, stopping at every due timer until the
// GUI thread has handled it (WaitIdle with the same stop condition). False on a timeout.
bool AdvanceTime(std::uint32_t milliseconds, const std::function<bool()>& stop,
                 int realTimeoutMs = 20000);

// The interface language GetUserDefaultUILanguage reports; 0 returns to the environment.
void SetUserUILanguage(LANGID language);

// How many times the window's text was set (WM_SETTEXT reached the default handling),
// whether or not it changed; 0 for an invalid handle.
unsigned TextSets(HWND window);

// The class name of a window as UTF-8 (empty for an invalid handle).
std::string ClassName(HWND window);

}  // namespace platform_user32
