#!/usr/bin/env bash
# admin_probes: what a live request probe costs the node, and the proxy listing's reply time.
# wrk -t4 -c256 -d10s on a cached 1 KiB object with no probe, with a "*" text probe read by
# curl -N, with one whose client never reads, and with an HTML probe; then the reply time of a
# 10,000-host proxy list, plain and gzip. Builds the release tree first (VOR_BENCH_BUILD names
# another build folder to lay out instead). Prints figures, never fails.
source "$(dirname "$0")/../scripts/lib.sh"
set +e
cd "$ROOT"
command -v wrk >/dev/null || { echo "admin_probes: wrk is not installed"; exit 0; }
build=${VOR_BENCH_BUILD:-}
if [ -z "$build" ]; then
  install_all_packages
  build=build/release
  configure_and_build "$build" -DCMAKE_BUILD_TYPE=Release -DVOR_TESTS=OFF || exit 0
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  [ -n "$daemon_pid" ] && kill -INT "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
admin_port=$(free_port)
proxy_port=$(free_port)
origin_port=$(free_port)

python3 modules/proxy/tests/fixtures/relay_origin.py "$origin_port" "$work/origin.log" >/dev/null 2>&1 &
pids+=($!)
lay_out_dist "$build" "$work/dist"
cat >"$work/dist/config/quorind.ini" <<INI
[system]
proxy_port=127.0.0.1:$proxy_port
admin_port=127.0.0.1:$admin_port
[modules]
module-0=libedgeserv.so
export-0=edgeserv
module-1=libpanelhttp.so
export-1=panelhttp
INI
sed -i 's/^display_console=1/display_console=0/' "$work/dist/modules/vuved.ini"
db=$work/dist/config/zazudaza.db
password=benchpw
sqlite3 -bail "$db" <dist/config/zazudaza.sql
sqlite3 -bail "$db" "insert into wc_user(username, password, lastlogtime) values('admin', '$(printf '%s' "$password" | md5sum | cut -d' ' -f1)', 0);
  insert into upfetch(wid, host, balance, note) values(1, 'a.test', 0, '');
  insert into wc_upstream(wid, host, weight, note) values(1, '127.0.0.1:$origin_port', 1, '');
  with recursive n(i) as (select 2 union all select i + 1 from n where i < 10000)
  insert into upfetch(wid, host, balance, note) select i, 'host' || i || '.test', 0, 'bench' from n;"
(cd "$work/dist/bin" && exec ./quorind >"$work/quorind.out" 2>&1) &
daemon_pid=$!
for _ in $(seq 1 300); do
  curl -s -o /dev/null -H 'Host: a.test' "http://127.0.0.1:$proxy_port/cached/1024" && break
  sleep 0.1
done
curl -s -o /dev/null -H 'Host: a.test' "http://127.0.0.1:$proxy_port/cached/1024"
api="http://127.0.0.1:$admin_port/quorin/zazudaza.quo?"
sid=$(curl -s "${api}type=sign&cmd=in&Username=admin&Password=$password" | python3 -c 'import json,sys; print(json.load(sys.stdin)["SessionID"])')
probe="${api}type=realtime&cmd=instantrequest&SessionID=$sid&RequestUrl=*&Icase=0&Rules=0&HitCache=1"

run_wrk() {
  local name=$1 out
  out=$(wrk -t4 -c256 -d10s --latency -H 'Host: a.test' "http://127.0.0.1:$proxy_port/cached/1024" 2>&1)
  printf '%-32s %12s req/s   p99 %s\n' "$name" "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    "$(awk '$1 == "99%" {print $2}' <<<"$out")"
}
echo "admin_probes: wrk -t4 -c256 -d10s on a cached 1 KiB object (build $build)"
run_wrk "no probe"
curl -s -N "$probe" >/dev/null &
pids+=($!)
run_wrk "text probe read by curl -N"
kill "${pids[-1]}"
# A client that sends the probe request and never reads.
python3 -c 'import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.sendall(("GET /quorin/zazudaza.quo?%s HTTP/1.1\r\nHost: a\r\n\r\n" % sys.argv[2]).encode())
time.sleep(60)' "$admin_port" "${probe#*\?}" &
pids+=($!)
sleep 1
run_wrk "probe whose client never reads"
echo "  node memory after it: $(awk '/VmRSS/ {print $2, $3}' /proc/$(pgrep -P $daemon_pid -n quorind 2>/dev/null || echo $daemon_pid)/status 2>/dev/null)"
kill "${pids[-1]}"
curl -s -N "${probe}&ContentType=html" >/dev/null &
pids+=($!)
run_wrk "HTML probe read by curl -N"
kill "${pids[-1]}"

for enc in plain gzip; do
  head=()
  [ $enc = gzip ] && head=(-H 'Accept-Encoding: gzip')
  best=""
  for _ in 1 2 3 4 5; do
    t=$(curl -s -o /dev/null -w '%{time_total}' "${head[@]}" "${api}type=proxy&cmd=list&IncludeStat=1&SessionID=$sid")
    best=$(python3 -c "print(min(float('$t'), float('${best:-1e9}')))")
  done
  size=$(curl -s "${head[@]}" "${api}type=proxy&cmd=list&SessionID=$sid" | wc -c)
  printf 'proxy list of 10,000 hosts, %-5s best of 5: %.1f ms, %s bytes\n' "$enc" \
    "$(python3 -c "print($best * 1000)")" "$size"
done
exit 0
