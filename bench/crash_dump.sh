#!/usr/bin/env bash
# crash_dump: what a crash of a large daemon costs. crashme with 200 threads and 1 GiB of written
# heap is crashed: the time from the fault to the crash hook's event (the report and the dump
# written; crashme then dies) and the dump's size, beside gcore of the same process. Builds
# crashme, the reporter and the hook in build/release (VOR_BENCH_BUILD names another build
# folder). Prints figures, never fails.
source "$(dirname "$0")/../scripts/lib.sh"
set +e
cd "$ROOT"
build=${VOR_BENCH_BUILD:-build/release}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 0
cmake --build "$build" -j "$JOBS" --target crashme faultpost faultpost-hook >/dev/null || exit 0

work=$(mktemp -d)
crash_pid=""
cleanup() {
  [ -n "$crash_pid" ] && kill -KILL "$crash_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin" "$work/config" "$work/logs"
cp "$build/faultpost/crashme" "$build/faultpost/faultpost" "$work/bin/"
cp -L "$build/libfaultpost.so" "$work/bin/libfaultpost.so"
printf '#!/bin/sh\n' >"$work/bin/quorind" && chmod +x "$work/bin/quorind"
printf '[faultpost]\ndump_max_mib=2048\n' >"$work/config/faultpost.ini"

mkfifo "$work/in"
"$work/bin/crashme" bench "$work/lockfile" <"$work/in" >"$work/out" 2>/dev/null &
crash_pid=$!
exec 3>"$work/in"
for _ in $(seq 600); do grep -q ready "$work/out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$work/out" || { echo "crash_dump: crashme did not get ready"; exit 0; }

if command -v gcore >/dev/null; then
  start=$(date +%s.%N)
  gcore -o "$work/gcore" "$crash_pid" >/dev/null 2>&1
  end=$(date +%s.%N)
  printf 'gcore:    %6.2f s  %8d MiB\n' "$(echo "$end - $start" | bc)" \
    "$(( $(stat -c %s "$work/gcore.$crash_pid" 2>/dev/null || echo 0) >> 20 ))"
  rm -f "$work/gcore.$crash_pid"
fi

start=$(date +%s.%N)
echo crash >&3
wait "$crash_pid" 2>/dev/null
end=$(date +%s.%N)
crash_pid=""
dump=$(ls "$work"/bin/dump/*.dmp 2>/dev/null | head -n 1)
printf 'faultpost: %6.2f s fault to event  %8d MiB dump\n' "$(echo "$end - $start" | bc)" \
  "$(( $(stat -c %s "$dump" 2>/dev/null || echo 0) >> 20 ))"
