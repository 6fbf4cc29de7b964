#!/usr/bin/env bash
# bench/floodguard.sh: what the flood-defence plug-in costs and what it refuses. A warmed 1 KiB
# hit (force-cache rule, as proxy_peers.sh hit) under wrk -t8 -c256 keep-alive: the node without
# plug-ins and with floodguard's ten high-limit rules (max-connections-per-ip 1000, wrk sending
# the plug-in's cookie back), beside nginx proxy_cache without and with limit_req/limit_conn; then
# a connection flood from one address against a limit of 4 (the node's force closes per second
# beside nginx limit_conn's 503s per second); then the request hook's cost in-process at 1, 4 and
# 8 threads. Prints; asserts nothing; exits 0 when it cannot run.
source "$(dirname "$0")/proxy_tree.sh"
THREADS=${THREADS:-4}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-10}
OBJECT=1k

# A warmed hit's wrk figures: requests/s, p99 and the refusals (non-2xx, socket errors).
hit_row() {  # hit_row NAME PORT [WRK ARGS]
  local name=$1 port=$2; shift 2
  for _ in 1 2 3; do curl -s -o /dev/null --max-time 5 "$@" "http://127.0.0.1:$port/$OBJECT"; done
  printf '  %-34s %s\n' "$name" "$(wrk -t8 -c256 -d"${SECONDS_PER_RUN}s" --latency -H 'Connection: keep-alive' \
    "$@" "http://127.0.0.1:$port/$OBJECT" 2>&1 |
    awk '/Requests\/sec/ {r=$2} /^ +99%/ {p=$2} /Socket errors|Non-2xx/ {e = e " " $0} END {printf "%12s req/s  p99 %8s %s", r, p, e}')"
}

# Refusals per second of a connection flood from one address: wrk -c64 on a server allowing 4.
flood_row() {  # flood_row NAME PORT [WRK ARGS]
  local name=$1 port=$2; shift 2
  printf '  %-34s %s\n' "$name" "$(wrk -t4 -c64 -d5s "$@" "http://127.0.0.1:$port/$OBJECT" 2>&1 |
    awk '/Socket errors/ {for (i = 1; i <= NF; i++) if ($i ~ /^(connect|read|write)$/) {s += $(i + 1) + 0}}
         /Non-2xx/ {n = $5} /Requests\/sec/ {r = $2}
         END {printf "refused/s %10.0f  (socket errors %d, non-2xx %d over 5 s; answered %s req/s)", (s + n) / 5, s, n, r}')"
}

# The node's plug-in folder DIR: floodguard loaded, its settings from standard input.
plugin_folder() {  # plugin_folder DIR < floodguard.ini
  mkdir -p "$1"
  printf '[plugins]\nplugin-0=libfloodguard.so\n' > "$1/plugins.ini"
  cat > "$1/floodguard.ini"
}

# Ten rules that all match a.test/1k, with limits no benchmark reaches.
ten_rules() {
  local r
  printf '[floodguard]\nmax-connections-per-ip=1000\n'
  for r in 0 1 2 3 4 5 6 7 8 9; do
    printf 'floodguard-url-%s=^a\\.test/%s?\n' "$r" "$r"
    printf 'floodguard-concurrent-requests-%s=100000\nfloodguard-filter-timeout-%s=60\n' "$r" "$r"
    printf 'floodguard-filter-requests-%s=100000000\nfloodguard-blocking-timeout-%s=60\n' "$r" "$r"
  done
}

FORCE_CACHE="insert into wc_fcache(num, url, icase, rules, expire, unit, icookie, olimit, isdiskcache, note)
    values(1, 'a.test/*', 0, 0, 1, 1, 0, 0, 0, '');"

origin=$(free_port); node=$(free_port); ncache=$(free_port); nlimit=$(free_port)
start_hit_origin() {
  mkdir -p "$work/www"
  [ -s "$work/www/1k" ] || head -c 1024 /dev/urandom > "$work/www/1k"
  nginx_conf "$work/origin-hit" "$1" 65 "root $work/www; default_type application/octet-stream; add_header Cache-Control \"max-age=3600\";"
  launch_nginx "$work/origin-hit" "$1"
}
start_hit_origin "$origin" || { echo "floodguard bench: the origin did not start"; exit 0; }

echo "== warmed 1 KiB hit, wrk -t8 -c256 -d${SECONDS_PER_RUN}s keep-alive; $THREADS node threads / nginx workers =="
NODE_PLUGINS="" start_node "$node" "$origin" "$FORCE_CACHE" || { echo "floodguard bench: the node did not start"; exit 0; }
hit_row "node, no plug-in" "$node" -H 'Host: a.test'
stop_node

ten_rules | plugin_folder "$work/plugins-rules"
NODE_PLUGINS=$work/plugins-rules start_node "$node" "$origin" "$FORCE_CACHE" || { echo "floodguard bench: the node did not start"; exit 0; }
cookie=$(curl -s -D - -o /dev/null -H 'Host: a.test' "http://127.0.0.1:$node/$OBJECT" | tr -d '\r' |
  awk 'tolower($1) == "set-cookie:" {split($2, c, ";"); print c[1]; exit}')
echo "  (the plug-in's cookie: ${cookie:-none seen})"
hit_row "node, floodguard 10 rules" "$node" -H 'Host: a.test' -H "Cookie: $cookie"
stop_node

start_nginx_cache "$ncache" "$origin" && hit_row "nginx proxy_cache" "$ncache"
nginx_conf "$work/nlimit" "$nlimit" 65 "location / { limit_req zone=rate burst=100000 nodelay; limit_conn conns 1000; proxy_pass http://origin; proxy_http_version 1.1; proxy_set_header Connection \"\"; proxy_cache hot2; proxy_cache_valid 200 10m; } } limit_req_zone \$binary_remote_addr zone=rate:10m rate=1000000r/s; limit_conn_zone \$binary_remote_addr zone=conns:10m; proxy_cache_path $work/nlimit/cache keys_zone=hot2:64m; upstream origin { server 127.0.0.1:$origin; keepalive 256;"
launch_nginx "$work/nlimit" "$nlimit" && hit_row "nginx proxy_cache + limit_req/conn" "$nlimit"

echo "== connection flood from 127.0.0.1, limit 4 connections per address (wrk -t4 -c64, 5 s) =="
printf '[floodguard]\nmax-connections-per-ip=4\n' | plugin_folder "$work/plugins-limit"
NODE_PLUGINS=$work/plugins-limit start_node "$node" "$origin" "$FORCE_CACHE" &&
  flood_row "node, floodguard limit 4" "$node" -H 'Host: a.test'
stop_node
nlimit4=$(free_port)
nginx_conf "$work/nlimit4" "$nlimit4" 65 "location / { limit_conn conns4 4; proxy_pass http://origin4; } } limit_conn_zone \$binary_remote_addr zone=conns4:10m; upstream origin4 { server 127.0.0.1:$origin;"
launch_nginx "$work/nlimit4" "$nlimit4" && flood_row "nginx limit_conn 4" "$nlimit4"

echo "== the request hook in-process (plugins/floodguard/bench/floodguard_bench) =="
if [ -x build/release/bench/floodguard_bench ]; then
  build/release/bench/floodguard_bench --benchmark_min_time=1 2>&1 | grep -E "^request_hook|^Benchmark"
else
  echo "  build/release/bench/floodguard_bench is missing"
fi
exit 0
