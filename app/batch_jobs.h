// How many jobs of a many-files run fit at once.
#pragma once

#include "app/command_line.h"

// The processors this program may run on, one at least.
unsigned batch_processors_available();

// No more jobs than the limits on open files and memory (ulimit -n, -v,
// -d) allow, counting what the run holds already, so that no file fails
// for want of what it would have had alone.
unsigned batch_jobs_that_fit(unsigned jobs, const CommandLine& options);
