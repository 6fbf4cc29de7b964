#!/usr/bin/env bash
# bench/idle_memory.sh: resident memory per idle keep-alive client. CLIENTS connections (10,000
# by default) each ask for a cached 1 KB object once and then stay open without a word; the
# growth of the server's resident memory over its warmed baseline, divided by CLIENTS, beside
# nginx proxy_cache before the same origin. The node closes a kept connection 6 s after a hit
# answer, so the figures are read 3 s after the last answer, and the clients still open then are
# counted. NODE_MODULES swaps libraries into the node's tree (old and new alternating).
# Prints; asserts nothing; exits 0 when it cannot run.
source "$(dirname "$0")/proxy_tree.sh"
NODE_THREADS=$(nproc)
THREADS=$NODE_THREADS
CLIENTS=${CLIENTS:-10000}
ROUNDS=${ROUNDS:-1}
ulimit -n "$(ulimit -Hn)" 2>/dev/null
if [ "$(ulimit -n)" -lt $((CLIENTS + 1000)) ]; then
  echo "idle_memory: descriptor limit $(ulimit -n) is below $CLIENTS clients"
  exit 0
fi

# idle_figures PORT HOST PIDS...: "per-client-bytes open-clients baseline-KB" for CLIENTS clients.
idle_figures() {
  python3 - "$@" "$CLIENTS" <<'PY'
import selectors, socket, sys, time
port, host, *pids, clients = sys.argv[1:]
clients = int(clients)
def rss_kb():
    total = 0
    for pid in pids:
        for line in open("/proc/%s/status" % pid):
            if line.startswith("VmRSS:"):
                total += int(line.split()[1])
    return total
req = ("GET /1k HTTP/1.1\r\nHost: %s\r\nConnection: keep-alive\r\n\r\n" % host).encode()
time.sleep(1)
base = rss_kb()
sel = selectors.DefaultSelector()
socks, pending = [], {}
for _ in range(clients):
    s = socket.create_connection(("127.0.0.1", int(port)))
    s.setblocking(False)
    socks.append(s)
for s in socks:
    s.send(req)
    pending[s] = b""
    sel.register(s, selectors.EVENT_READ)
deadline = time.time() + 120
while pending and time.time() < deadline:
    for key, _ in sel.select(1):
        s = key.fileobj
        try:
            got = s.recv(65536)
        except BlockingIOError:
            continue
        pending[s] += got
        head, _, body = pending[s].partition(b"\r\n\r\n")
        length = [int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
        if not got or (length and len(body) >= length[0]):
            sel.unregister(s)
            del pending[s]
time.sleep(3)
now = rss_kb()
still_open = 0
for s in socks:
    try:
        still_open += s.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        still_open += 1
    except OSError:
        pass
print("%d %d %d" % ((now - base) * 1024 // clients, still_open, base))
for s in socks:
    s.close()
PY
}

row() {  # row NAME PORT HOST PIDS...
  local name=$1; shift
  idle_figures "$@" | awk -v n="$name" -v c="$CLIENTS" '{printf "  %-26s %7d B per idle client  (%d of %d still open; baseline %d KB)\n", n, $1, $2, c, $3}'
}

origin=$(free_port); node=$(free_port); ncache=$(free_port)
mkdir -p "$work/www"
[ -s "$work/www/1k" ] || head -c 1024 /dev/urandom > "$work/www/1k"
nginx_conf "$work/origin-idle" "$origin" 65 "root $work/www; add_header Cache-Control \"max-age=3600\";"
launch_nginx "$work/origin-idle" "$origin" || { echo "idle_memory: the origin did not start"; exit 0; }
start_nginx_cache "$ncache" "$origin" || { echo "idle_memory: nginx proxy_cache did not start"; exit 0; }
curl -s -o /dev/null "http://127.0.0.1:$ncache/1k"; curl -s -o /dev/null "http://127.0.0.1:$ncache/1k"

echo "== resident memory per idle keep-alive client: $CLIENTS clients, one 1 KB hit each, read 3 s after =="
for round in $(seq "$ROUNDS"); do
  for variant in ${VARIANTS:-new}; do
    NODE_MODULES=""
    [ "$variant" != new ] && NODE_MODULES=$variant
    NODE_MODULES=$NODE_MODULES start_node "$node" "$origin" "insert into wc_fcache(num, url, icase, rules, expire, unit, icookie, olimit, isdiskcache, note)
        values(1, 'a.test/*', 0, 0, 1, 1, 0, 0, 0, '');" || { echo "idle_memory: the node did not start, see $work/node.out"; exit 0; }
    curl -s -o /dev/null -H 'Host: a.test' "http://127.0.0.1:$node/1k"; curl -s -o /dev/null -H 'Host: a.test' "http://127.0.0.1:$node/1k"
    row "node ($([ "$variant" = new ] && echo this build || echo "$(basename "$(dirname "$variant")")")), round $round" "$node" a.test "$NODE_PID"
    stop_node
  done
  row "nginx proxy_cache, round $round" "$ncache" a.test $(nginx_workers "$work/ncache")
done
