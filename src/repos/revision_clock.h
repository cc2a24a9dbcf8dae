// The revision clock: a process-wide number that grows by one on every
// tick and is stored in `revisions` ({id: 1, number}), so that it continues
// across restarts. Every stored event and play is stamped with it.
// StartClock and StopClock are called from one thread (start-up's main
// thread); CurrentRevision may be read from any thread at any time.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace repos {

// A revision number: a double that only ever holds whole numbers.
using Revision = double;

// Starts the clock unless one runs already (then does nothing). First
// reads the stored number (the seed; 0 when there is none) and publishes
// seed + 1 at once, so that a record stamped before the first tick never
// carries a number at or below one already handed out; then each tick,
// `sleep_time` apart, publishes and stores seed + n. A tick that comes
// while the previous one is still being stored waits; further ones are
// dropped. When the seed cannot be read, or a number cannot be stored, the
// clock ends the process (see SetFatalExitForTesting). Returns at once
// after the seed is read.
void StartClock(std::chrono::nanoseconds sleep_time);

// Stops the clock: no further tick is handled. A store in progress is
// waited for up to a second, which one to a database that answers takes;
// past that the clock's task is left to end once its store returns, and
// whatever that store returns is ignored. Does nothing while no clock runs.
void StopClock();

// The number to stamp now. 0 before the first StartClock.
Revision CurrentRevision();

// Test seam: what the clock does with a fatal failure's text. By default it
// writes the text as one plain line on standard error (led by the local
// date and time) and ends the process with exit status 1 at once, without
// tear-down. A replacement is called on the clock's task (or in
// StartClock); the clock then stops ticking. Null restores the default.
using FatalExit = std::function<void(const std::string& text)>;
void SetFatalExitForTesting(FatalExit fatal_exit);

}  // namespace repos
