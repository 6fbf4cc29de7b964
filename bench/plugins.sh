#!/usr/bin/env bash
# bench/plugins.sh: what the six rewriting plug-ins cost together. wrk -t4 -c256 keep-alive on a
# warmed 1 KiB hit (force-cache rule) and on a miss (a path the origin forbids caching), the node
# without plug-ins and with refswap (100 rules), HdrTweak (1,000 request rules, one applying, and
# a response rule), prewarm, AgentSwap, redirfix and crumblog loaded; beside nginx proxy_pass
# making the same edits (proxy_set_header, add_header). Then HdrTweak's request hook per head at
# 10 and 1,000 rules in-process. Prints; asserts nothing; exits 0 when it cannot run.
source "$(dirname "$0")/proxy_tree.sh"
THREADS=${THREADS:-4}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-10}

row() {  # row NAME URL [WRK ARGS]
  local name=$1 url=$2; shift 2
  for _ in 1 2 3; do curl -s -o /dev/null --max-time 5 "$@" "$url"; done
  printf '  %-40s %s\n' "$name" "$(wrk -t4 -c256 -d"${SECONDS_PER_RUN}s" --latency -H 'Connection: keep-alive' \
    "$@" "$url" 2>&1 |
    awk '/Requests\/sec/ {r=$2} /^ +99%/ {p=$2} /Socket errors|Non-2xx/ {e = e " " $0} END {printf "%12s req/s  p99 %8s %s", r, p, e}')"
}

# The node's plug-in folder: the six loaded, with the rules above.
plugin_folder() {
  local dir=$1 i
  mkdir -p "$dir"
  printf '[plugins]\nplugin-0=librefswap.so\nplugin-1=libHdrTweak.so\nplugin-2=libprewarm.so\nplugin-3=libAgentSwap.so\nplugin-4=libredirfix.so\nplugin-5=libcrumblog.so\n' > "$dir/plugins.ini"
  {
    printf '[refswap]\n'
    for i in $(seq 0 99); do printf 'request-url-%d=^r%d\\.test/(.*)$\nreferer-url-%d=http://r%d.test/$1\n' "$i" "$i" "$i" "$i"; done
  } > "$dir/refswap.ini"
  {
    printf '[Request]\n'
    for i in $(seq 0 998); do printf 'Match-Host-%d=h%d.test\nSet-Header-%d=X-Tweak: %d\n' "$i" "$i" "$i" "$i"; done
    printf 'Match-Host-999=a.test\nSet-Header-999=X-Tweak: on\n[Response]\nMatch-Host-0=a.test\nAppend-Header-0=X-Tweaked: on\n'
  } > "$dir/HdrTweak.ini"
  printf '[active-url]\nlimit-url-0=^a\\.test/nothing/\n' > "$dir/prewarm.ini"
  printf '[rewrite]\nuser-agent-0=^probe$\nrequest-url-0=^a\\.test/(.*)$\nrequest-rewrite-0=http://a.test/m/$1\n' > "$dir/AgentSwap.ini"
  printf '[rewrite]\nrequest-url-0=^a\\.test/\nresponse-location-url-0=^old\\.test/(.*)$\nresponse-location-rewrite-0=new.test/$1\n' > "$dir/redirfix.ini"
  printf '[crumblog]\nrequest-url-0=^a\\.test/sess/\n' > "$dir/crumblog.ini"
}

FORCE_CACHE="insert into wc_fcache(num, url, icase, rules, expire, unit, icookie, olimit, isdiskcache, note)
    values(1, 'a.test/1k', 0, 0, 1, 1, 0, 0, 0, '');"

origin=$(free_port); node=$(free_port); nproxy=$(free_port)
mkdir -p "$work/www"
[ -s "$work/www/1k" ] || head -c 1024 /dev/urandom > "$work/www/1k"
nginx_conf "$work/origin-plugins" "$origin" 65 "root $work/www; default_type application/octet-stream; location = /miss { alias $work/www/1k; add_header Cache-Control no-store; }"
launch_nginx "$work/origin-plugins" "$origin" || { echo "plugins bench: the origin did not start"; exit 0; }

echo "== 1 KiB, wrk -t4 -c256 -d${SECONDS_PER_RUN}s keep-alive; $THREADS node threads / nginx workers =="
for setup in none six; do
  if [ $setup = six ]; then plugin_folder "$work/plugins-six"; folder=$work/plugins-six; else folder=""; fi
  NODE_PLUGINS=$folder start_node "$node" "$origin" "$FORCE_CACHE" || { echo "plugins bench: the node did not start"; exit 0; }
  row "node, plug-ins: $setup, hit" "http://127.0.0.1:$node/1k" -H 'Host: a.test'
  row "node, plug-ins: $setup, miss" "http://127.0.0.1:$node/miss" -H 'Host: a.test'
  stop_node
done
nginx_conf "$work/nproxy-edits" "$nproxy" 65 "location / { proxy_pass http://origin; proxy_http_version 1.1; proxy_set_header Connection \"\"; proxy_set_header X-Tweak on; proxy_set_header Referer http://a.test/; add_header X-Tweaked on; } } upstream origin { server 127.0.0.1:$origin; keepalive 256;"
if launch_nginx "$work/nproxy-edits" "$nproxy"; then
  row "nginx proxy_pass + edits, /1k" "http://127.0.0.1:$nproxy/1k" -H 'Host: a.test'
  row "nginx proxy_pass + edits, /miss" "http://127.0.0.1:$nproxy/miss" -H 'Host: a.test'
fi

echo "== HdrTweak's request hook in-process (plugins/HdrTweak/bench/hdrtweak_bench) =="
if [ -x build/release/bench/hdrtweak_bench ]; then
  build/release/bench/hdrtweak_bench --benchmark_min_time=1 2>&1 | grep -E "^BM_|^Benchmark"
else
  echo "  build/release/bench/hdrtweak_bench is missing"
fi
exit 0
