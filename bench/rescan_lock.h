// How long one rescan of the helper's own discovery holds state_lock, timed
// in this process on the real kernel (bench/rescan_lock.cpp). Kept apart from
// the harness's headers, whose names overlap the helper's.
#pragma once

struct rescan_lock_hold {
    double held_us;     // all holds of state_lock during the rescan, summed
    double longest_us;  // the longest of them
    unsigned holds;
};

// Runs one rescan_keyboards(false) and times each hold of state_lock in it.
rescan_lock_hold timed_rescan();
// The number of keyboards the last rescan left in the table.
unsigned rescanned_keyboards();
// Closes what the rescans opened.
void forget_rescanned();
