#!/usr/bin/env bash
# Pipelined keep-alive requests: wrk with a script that writes DEPTH requests at a time (DEPTHS:
# 1, 8 and 256 by default; 256 answers of 1 KiB pass the output a connection may hold before its
# next request waits), against the node and nginx proxy_cache, both answering warmed 1 KiB hits
# from one nginx origin on 127.0.0.1, beside the origin itself. Servers run on SERVER_CPUS (0-3,
# NODE_THREADS threads, as many nginx workers), wrk on CLIENT_CPUS (4-7); each row prints the
# CPU the server's processes spent per request. VARIANTS: "new" (this build) and/or libraries to
# swap into the node's tree, for old-vs-new rows (as bench/idle_memory.sh).
# Prints; asserts nothing; exits 0 when it cannot run.
source "$(dirname "$0")/proxy_tree.sh"
SECONDS_PER_RUN=${SECONDS_PER_RUN:-10}
DEPTHS=${DEPTHS:-1 8 256}
NODE_THREADS=${NODE_THREADS:-4}
THREADS=$NODE_THREADS  # nginx workers
WRK_THREADS=4
command -v wrk >/dev/null || { echo "pipelined_peers: wrk is not installed"; exit 0; }

for depth in $DEPTHS; do
  cat > "$work/pipeline-$depth.lua" <<LUA
-- $depth requests in one write; wrk counts their answers one by one.
init = function(args)
  local r = {}
  for i = 1, $depth do r[i] = wrk.format() end
  req = table.concat(r)
end
request = function() return req end
LUA
done

# row NAME URL CONNS DEPTH PIDS...: wrk on the client cores; requests a second, p99, and the CPU
# time the server's processes spent per request.
row() {
  local name=$1 url=$2 conns=$3 depth=$4 before after lua=()
  shift 4
  [ "$depth" = 1 ] || lua=(-s "$work/pipeline-$depth.lua")
  before=$(cpu_seconds "$@")
  out=$(taskset -c "$CLIENT_CPUS" wrk -t"$WRK_THREADS" -c"$conns" -d"${SECONDS_PER_RUN}s" --latency \
        -H 'Connection: keep-alive' -H 'Host: a.test' "${lua[@]}" "$url" 2>&1)
  after=$(cpu_seconds "$@")
  echo "$out" | awk -v n="$name" -v c="$conns" -v d="$depth" -v cpu="$before $after" '
    /requests in/ {reqs = $1} /Requests\/sec/ {r = $2} /^ +99%/ {p = $2} /Socket errors/ {e = $0}
    END {split(cpu, t, " "); printf "  %-24s -c%-4s depth %-4s %12s req/s  p99 %8s  %6.2f us CPU/req  %s\n",
         n, c, d, r, p, (reqs > 0 ? (t[2] - t[1]) * 1e6 / reqs : 0), e}'
}

origin=$(free_port); node=$(free_port); ncache=$(free_port)
start_origin "$origin" || { echo "pipelined_peers: the origin did not start"; exit 0; }
start_nginx_cache "$ncache" "$origin" || { echo "pipelined_peers: nginx proxy_cache did not start"; exit 0; }
pin_servers "$(cat "$work/origin/nginx.pid")" $(nginx_workers "$work/origin") "$(cat "$work/ncache/nginx.pid")" \
  $(nginx_workers "$work/ncache")
for _ in 1 2 3; do curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$ncache/1k"; done

echo "== 1 KiB warmed hits, keep-alive, wrk -t$WRK_THREADS -d${SECONDS_PER_RUN}s on cores $CLIENT_CPUS; servers on cores $SERVER_CPUS, the node with $NODE_THREADS threads, nginx with $THREADS workers =="
for variant in ${VARIANTS:-new}; do
  NODE_MODULES=""
  [ "$variant" != new ] && NODE_MODULES=$variant
  label="node ($([ "$variant" = new ] && echo this build || echo "$(basename "$(dirname "$variant")")"))"
  NODE_MODULES=$NODE_MODULES start_node "$node" "$origin" "insert into wc_fcache(num, url, icase, rules, expire, unit, icookie, olimit, isdiskcache, note)
      values(1, 'a.test/*', 0, 0, 1, 1, 0, 0, 0, '');
    update wc_system set value='1' where name='AddXCacheToHeader';" ||
    { echo "pipelined_peers: the node did not start, see $work/node.out"; exit 0; }
  pin_servers "$NODE_PID"
  for _ in 1 2 3; do curl -s -o /dev/null --max-time 5 -H 'Host: a.test' "http://127.0.0.1:$node/1k"; done
  for conns in 64 256; do
    for depth in $DEPTHS; do row "$label" "http://127.0.0.1:$node/1k" "$conns" "$depth" "$NODE_PID"; done
  done
  stop_node
done
for conns in 64 256; do
  for depth in $DEPTHS; do
    row "nginx proxy_cache" "http://127.0.0.1:$ncache/1k" "$conns" "$depth" $(nginx_workers "$work/ncache")
    row origin "http://127.0.0.1:$origin/1k" "$conns" "$depth" $(nginx_workers "$work/origin")
  done
done
echo "  (depth N: each connection writes N requests at once and reads their N answers)"
