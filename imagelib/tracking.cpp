// Row tracking for in-process harnesses (pm_track_rows).
#include <unordered_set>

#include "internal.h"
#include "kestrix.h"

namespace {

std::unordered_set<void*>* tracked_rows = nullptr;

void record(void* memory, bool allocated) {
    if (allocated)
        tracked_rows->insert(memory);
    else
        tracked_rows->erase(memory);
}

}  // namespace

// Creates the set on the first call only, then installs record as the row hook, which adds a row
// when allocated is true and removes it otherwise.
void pm_track_rows() {
    if (!tracked_rows) tracked_rows = new std::unordered_set<void*>;
    pm_set_row_hook(record);
}

void pm_free_tracked_rows() {
    if (!tracked_rows) return;
    // Releases each row still in the set, then empties the set.
    for (void* memory : *tracked_rows) pm_release_row(memory);
    tracked_rows->clear();
}
