// The pipe's look-up tables: sid -> pipe, each look-up taking its caller's reference under the
// shard's lock, so a pipe found is never freed under its finder.
#include "conduit_internal.h"

namespace vor::conduit {

bool PipeTable::put(int64_t sid, Pipe* pipe) { return pipes_.put(sid, pipe); }

void PipeTable::remove(int64_t sid, const Pipe* pipe) {
  pipes_.erase_unless(sid, [pipe](const Pipe* had) { return had != pipe; });
}

Pipe* PipeTable::find(int64_t sid) {
  return pipes_.find(sid, [](Pipe** pipe) -> Pipe* {
    if (!pipe) return nullptr;
    (*pipe)->refs.fetch_add(1, std::memory_order_relaxed);
    return *pipe;
  });
}

}  // namespace vor::conduit
