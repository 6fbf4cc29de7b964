#!/usr/bin/env bash
# bench/memory_soak.sh: the node's resident memory while its memory cache is full and evicting.
# An nginx origin on 127.0.0.1 answers 20,300 distinct URLs (/o/N/SIZE: binary bodies of 1 KiB
# to 1 MiB; /t/N/SIZE.html: text bodies of 8 to 200 KiB, gzip-encoded and chunked for a client
# that accepts gzip), each kept an hour. The node runs as shipped (its slave threads, client
# buffers and time-outs, the memory cache on with the budget MaxUsableMemSize gives) with a
# force-cache rule for a.test and one cache disk under the build folder (DISK=0: memory only).
# wrk asks 40% of its requests from 300 hot URLs (memory hits once stored) and the rest from
# 20,000 others (misses, then disk hits, that store new entries in memory and make the
# replacement evict); half its requests close the connection, half ask for gzip. Every SAMPLE seconds the node's resident memory is printed from /proc beside the cache's
# budget, summed by where it lies (MB):
#   heap    the main C heap ([heap])
#   arenas  the C heap's thread arenas (a used part at the start of a 64 MiB region, the rest
#           reserved; an arena grown to the whole region counts under pools)
#   pools   other anonymous mappings of 1 MiB or more: pool pages (the memory cache's 32 MiB
#           body pages and 4 MiB head pages, 4 and 8 MiB pages of the other modules' pools, the
#           allocator's 2 MiB size-class pages); the kernel merges neighbouring ones
#   anon    other anonymous memory (stacks, small mappings)   file  mapped files (code, data)
# Last, the mappings whose resident memory grew most between the first third and the end.
# MINUTES (default 30), SAMPLE (default 30 s), N slave threads (default: the shipped setting),
# DISK (default 1; the disk holds about 4 GB once every URL is stored), VORCORE (a libvorcore to
# swap into the node's tree).
# Prints; asserts nothing; exits 0 when it cannot run.
source "$(dirname "$0")/proxy_tree.sh"
N=${N:-$(sed -n 's/^max_network_threads=//p' dist/config/quorind.ini)}
NODE_THREADS=$N
THREADS=4  # nginx_conf's worker_processes
MINUTES=${MINUTES:-30}
DISK=${DISK:-1}
SAMPLE=${SAMPLE:-30}

# start_soak_origin PORT: nginx answering /o/N/SIZE with the file SIZE and /t/N/tSIZE.html with
# the text tSIZE.html, each kept an hour.
start_soak_origin() {
  local www=$work/soak-www size
  mkdir -p "$www"
  for size in 1 16 64 256 1024; do
    [ "$(stat -c %s "$www/${size}k" 2>/dev/null)" = $((size * 1024)) ] || head -c $((size * 1024)) /dev/urandom > "$www/${size}k"
  done
  python3 - "$www" <<'PY'
import os, sys
for size in (8, 64, 200):
    path = os.path.join(sys.argv[1], "t%dk.html" % size)
    if os.path.exists(path) and os.path.getsize(path) == size * 1024:
        continue
    page, i = "<!DOCTYPE html><html><body>\n", 0
    while len(page) < size * 1024:
        page += '<div class="item"><a href="/items/%d">Item %d</a><span>%d.99</span></div>\n' % (i * 7919 % 100003, i, i % 97)
        i += 1
    open(path, "w").write(page[:size * 1024])
PY
  nginx_conf "$work/soak-origin" "$1" 65 "root $www; default_type application/octet-stream; types { text/html html; } gzip on; add_header Cache-Control \"max-age=3600\"; location /o/ { rewrite \"^/o/[0-9]+/([0-9]+k)\$\" /\$1 break; } location /t/ { rewrite \"^/t/[0-9]+/(t[0-9]+k.html)\$\" /\$1 break; }"
  launch_nginx "$work/soak-origin" "$1"
}

# The wrk script: each thread seeds its own generator; a URL always asks the same object.
write_soak_lua() {
  cat > "$work/soak.lua" <<'LUA'
local kinds = {"/o/%d/1k", "/o/%d/16k", "/o/%d/64k", "/o/%d/256k", "/o/%d/1024k", "/t/%d/t8k.html", "/t/%d/t64k.html",
               "/t/%d/t200k.html"}
local next_id = 0
function setup(thread) next_id = next_id + 1; thread:set("id", next_id) end
function init(args) math.randomseed(os.time() * 1000 + id) end
function request()
  local n
  if math.random() < 0.4 then n = math.random(1, 300) else n = math.random(301, 20300) end
  local h = {["Host"] = "a.test", ["Connection"] = math.random() < 0.5 and "close" or "keep-alive"}
  if math.random() < 0.5 then h["Accept-Encoding"] = "gzip" end
  return wrk.format("GET", string.format(kinds[n % 8 + 1], n), h)
end
LUA
}

# rss_row PID SECONDS: one line of the curve, the node's mappings summed by kind (MB).
rss_row() {
  python3 - "$1" "$2" <<'PY'
import re, sys
pid, t = sys.argv[1], int(sys.argv[2])
kinds = dict.fromkeys(("heap", "arenas", "pools", "anon", "file"), 0)
try:
    lines = open("/proc/%s/smaps" % pid).read().splitlines()
    status = open("/proc/%s/status" % pid).read()
except OSError:
    sys.exit(1)
maps = []  # start, end, permissions, name, resident kB
for line in lines:
    m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$", line)
    if m:
        maps.append([int(m.group(1), 16), int(m.group(2), 16), m.group(3), m.group(4), 0])
    elif line.startswith("Rss:") and maps:
        maps[-1][4] = int(line.split()[1])
region = 64 << 20
for i, (start, end, perms, name, rss) in enumerate(maps):
    after = maps[i + 1] if i + 1 < len(maps) else None
    if name == "[heap]": kind = "heap"
    elif name.startswith("/") or name.startswith("[v"): kind = "file"
    elif name: kind = "anon"
    # A thread arena: its used part at the start of a 64 MiB region, the rest reserved (---p).
    elif (start % region == 0 and after and after[0] == end and after[2] == "---p" and not after[3]
          and after[1] == start + region): kind = "arenas"
    elif end - start >= 1 << 20: kind = "pools"
    else: kind = "anon"
    kinds[kind] += rss
rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
print("  %6d %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f" % (t, rss / 1024, *(kinds[k] / 1024 for k in kinds)))
PY
}

origin=$(free_port); node=$(free_port)
start_soak_origin "$origin" || { echo "memory_soak: the origin did not start, see $work/soak-origin/error.log"; exit 0; }
# start_node sizes buffers, limits and time-outs for throughput runs: the shipped values go back.
rm -f "$work/shipped.db"
sqlite3 "$work/shipped.db" < dist/config/zazudaza.sql
# The force-cache rule: with a cache disk (disk_cache_sql), or kept in memory only.
rule_sql="insert into wc_fcache(num, url, icase, rules, expire, unit, icookie, olimit, isdiskcache, note)
    values(1, 'a.test/*', 0, 0, 1, 1, 0, 0, 0, '');"
if [ "$DISK" = 1 ]; then
  rm -rf "$work/soak-disk"
  mkdir -p "$work/soak-disk"
  rule_sql=$(disk_cache_sql "$work/soak-disk")
fi
start_node "$node" "$origin" "$rule_sql
  attach '$work/shipped.db' as shipped;
  update wc_system set value = (select value from shipped.wc_system s where s.name = wc_system.name)
    where name in ('MaxClientRecvBuffer', 'MaxClientSendBuffer', 'MaxConnections', 'MaxUpstreamConnections',
                   'ClientRequestTimeOut');" || { echo "memory_soak: the node did not start, see $work/node.out"; exit 0; }
# VORCORE: another build of libvorcore for the node (old-vs-new rounds of one tree).
if [ -n "${VORCORE:-}" ]; then
  stop_node
  cp "$VORCORE" "$work/node/bin/$(readlink "$work/node/bin/libvorcore.so.1")"
  (cd "$work/node/bin" && exec ./quorind >>"$work/node.out" 2>&1) &
  NODE_PID=$!
  PIDS+=("$NODE_PID")
  wait_port "$node" || { echo "memory_soak: the node did not start again, see $work/node.out"; exit 0; }
fi
write_soak_lua
usable=$(sqlite3 "$work/node/config/zazudaza.db" "select value from wc_system where name='MaxUsableMemSize'")
ratio=$(sqlite3 "$work/node/config/zazudaza.db" "select value from wc_system where name='RatioOfDCIMSAndMUMS'")
# The cache's budget as the memory cache sizes it on a machine of more memory than the setting
# (memstore_sizing.cpp: the share not given to the disk-cache index, times 0.81 up to 7 GiB).
budget=$(python3 -c "print('%.1f' % ($usable * 1048576 * (100 - $ratio) * 8100 // 1000000 / 1048576))")
echo "== resident memory of the node ($N slave threads), every ${SAMPLE}s over ${MINUTES} min: wrk -t2 -c32, 40% hits on 300 URLs, 60% over 20,000 others; disk cache $([ "$DISK" = 1 ] && echo on || echo off) =="
echo "  memory cache budget ${budget} MB (MaxUsableMemSize ${usable} MB, RatioOfDCIMSAndMUMS ${ratio}); MB below"
printf '  %6s %8s %8s %8s %8s %8s %8s\n' s rss heap arenas pools anon file
rss_row "$NODE_PID" 0
wrk -t2 -c32 -d"$((MINUTES * 60))s" -s "$work/soak.lua" "http://127.0.0.1:$node/" >"$work/soak-wrk.out" 2>&1 &
wrk_pid=$!
PIDS+=("$wrk_pid")
start=$SECONDS
# Samples on the clock since wrk started: a row takes a while to make on a loaded machine.
for ((t = SAMPLE; t <= MINUTES * 60; t += SAMPLE)); do
  ((start + t > SECONDS)) && sleep $((start + t - SECONDS))
  kill -0 "$NODE_PID" 2>/dev/null || { echo "memory_soak: the node ended, see $work/node.out"; break; }
  rss_row "$NODE_PID" "$((SECONDS - start))"
  [ "$t" -le $((MINUTES * 20)) ] && cp "/proc/$NODE_PID/smaps" "$work/soak-smaps.early" 2>/dev/null
  cp "/proc/$NODE_PID/smaps" "$work/soak-smaps.late" 2>/dev/null
done
wait "$wrk_pid"
echo "== mappings whose resident memory grew most, first third to the end (MB) =="
python3 - "$work/soak-smaps.early" "$work/soak-smaps.late" <<'PY'
import re, sys
def rss_of(path):
    out, key = {}, None
    try:
        lines = open(path).read().splitlines()
    except OSError:
        return out
    for line in lines:
        m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$", line)
        if m:
            # By start address: a mapping that grows in place (an arena) stays one row.
            key = m.group(1)
            out[key] = [0, int(m.group(2), 16) - int(m.group(1), 16), m.group(4) or "[anon]"]
        elif line.startswith("Rss:") and key:
            out[key][0] = int(line.split()[1])
    return out
early, late = rss_of(sys.argv[1]), rss_of(sys.argv[2])
grown = sorted(((late[k][0] - early.get(k, [0])[0], k) for k in late), reverse=True)[:8]
for delta, start in grown:
    size, name = late[start][1], late[start][2]
    if delta > 0:
        print("  +%7.1f  at %s  mapping %8.1f MB  %s" % (delta / 1024, start, size / 1048576, name))
PY
[ "$DISK" = 1 ] && echo "  cache disk at the end: $(du -sh "$work/soak-disk" | cut -f1)"
echo "== wrk =="
grep -E "Requests/sec|requests in|Non-2xx|Socket errors" "$work/soak-wrk.out" | sed 's/^/  /'
stop_node
[ "$DISK" = 1 ] && rm -rf "$work/soak-disk"
