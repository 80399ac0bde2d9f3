// The single-instance guard: one per logon session (Windows: a named mutex;
// Linux: an flock on a lock file). The guard is held from the claim until the
// process ends or gives it up for a self-update.
#pragma once

namespace os {

// Creates or opens the guard and keeps it. False when another process already
// holds it; true otherwise, including when the guard cannot be made at all (the
// program then runs as if it were alone).
bool claimInstance();

// Gives the guard up, so that a program started from now on is the first.
void releaseInstance();

}  // namespace os
