// Work that must be done before the process ends on purpose (a fatal error, the settings-change exit):
// closing the PLC session while the PLC is still reachable, so that it does not hold one of the PLC's
// few session slots until it times out, and sending the error reports that explain the exit.
//
// Thread-safe. Steps may block; each runs on a thread of its own, so a step that waits for the thread
// that is ending the process only delays the exit up to the bound.
#pragma once

#include <chrono>
#include <functional>

namespace base {

inline constexpr std::chrono::milliseconds kExitStepsBound{2000};

// Adds a step; it runs at the exit, at the same time as every other step.
void AddExitStep(std::function<void()> step);

// Runs every step at once and returns when all have ended or `bound` has passed, whichever comes first;
// steps still running are left behind (the caller ends the process). Only the first call runs the steps;
// a later or concurrent call waits up to `bound` for them too.
void RunExitSteps(std::chrono::milliseconds bound = kExitStepsBound);

// Tests only: forgets every step and that they ran.
void ResetExitStepsForTest();

}  // namespace base
