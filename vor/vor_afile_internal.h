// Bookkeeping of the asynchronous file layer that other parts of vorcore and its tests read.
// Internal to vorcore.
#pragma once
#include "vor_internal.h"
#include <stdint.h>

namespace vor::afile {

// Operation copies alive (queued, under way or completing); 0 before set-up.
int64_t copies_in_use(void);
// Reads done from the page cache on their completion's own thread, without a worker.
int64_t cached_reads(void);

}  // namespace vor::afile
