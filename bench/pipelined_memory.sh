#!/usr/bin/env bash
# bench/pipelined_memory.sh: resident memory per pipelining client that never reads, beside
# nginx proxy_cache before the same nginx origin. For each count in CLIENTS ("8 100" by default),
# that many connections each write up to REQUESTS (100,000) pipelined GETs of a cached 1 KB object
# and read nothing; once the server takes no more of their bytes (or has read all of them), the
# growth of its resident memory over its warmed baseline is printed per connection, then what is
# left 5 s after they closed. Last, one client writes SLOW_REQUESTS (20,000) pipelined GETs and
# reads the answers at 1 MB/s: the answers it got in order, and how the connection ended.
# Servers run on SERVER_CPUS (0-3), the clients on CLIENT_CPUS (4-7) (proxy_tree.sh). VARIANTS: "new" (this
# build) and/or libraries to swap into the node's tree (old-vs-new rows, as bench/idle_memory.sh).
# Prints; asserts nothing; exits 0 when it cannot run.
source "$(dirname "$0")/proxy_tree.sh"
THREADS=4  # nginx workers
NODE_THREADS=4
CLIENTS=${CLIENTS:-8 100}
REQUESTS=${REQUESTS:-100000}
SLOW_REQUESTS=${SLOW_REQUESTS:-20000}
ulimit -n "$(ulimit -Hn)" 2>/dev/null
command -v ss >/dev/null || { echo "pipelined_memory: ss is not installed"; exit 0; }

# silent_figures PORT HOST CLIENTS PIDS...: "per-client-KB after-KB baseline-KB taken-bytes cut"
# for CLIENTS connections that pipeline and never read.
silent_figures() {
  taskset -c "$CLIENT_CPUS" python3 - "$@" "$REQUESTS" <<'PY'
import socket, subprocess, sys, time
port, host, clients, *pids, requests = sys.argv[1:]
port, clients, requests = int(port), int(clients), int(requests)
def rss_kb():
    total = 0
    for pid in pids:
        for line in open("/proc/%s/status" % pid):
            if line.startswith("VmRSS:"):
                total += int(line.split()[1])
    return total
def unread(local):
    out = subprocess.run(["ss", "-Htn", "state", "established", "( sport = :%d and dport = :%d )" % (port, local)],
                         capture_output=True).stdout.split()
    return int(out[0]) if out else None
data = ("GET /1k HTTP/1.1\r\nHost: %s\r\nConnection: keep-alive\r\n\r\n" % host).encode() * requests
time.sleep(1)
base = rss_kb()
socks = []
for _ in range(clients):
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    socks.append([s, 0, False])  # socket, bytes sent, cut
def push(c):
    before = c[1]
    while c[1] < len(data) and not c[2]:
        try:
            c[1] += c[0].send(data[c[1]:c[1] + 262144])
        except BlockingIOError:
            break
        except OSError:
            c[2] = True
    return c[1] > before
# Until every client is done, or blocked while the server leaves the same bytes unread in each
# socket for three readings in a row.
steady, last, deadline = 0, None, time.time() + 300
while time.time() < deadline:
    moved = [push(c) for c in socks]
    if all(c[2] or c[1] == len(data) for c in socks):
        break
    queues = [unread(c[0].getsockname()[1]) for c in socks]
    steady = steady + 1 if not any(moved) and queues == last else 0
    last = queues
    if steady >= 3:
        break
    time.sleep(0.3)
during = rss_kb()
taken = sum(c[1] for c in socks) // clients
cut = sum(c[2] for c in socks)
for c in socks:
    c[0].close()
time.sleep(5)
print("%d %d %d %d %d %d" % ((during - base) // clients, rss_kb() - base, base, taken, len(data), cut))
PY
}

silent_row() {  # silent_row NAME PORT HOST CLIENTS PIDS...
  local name=$1 clients=$4
  silent_figures "${@:2}" | awk -v n="$name" -v c="$clients" '{printf "  %-30s %4d clients %8d KB each while they wait %8d KB left 5 s after  (baseline %d KB; %d of %d request bytes taken each; %d cut)\n", n, c, $1, $2, $3, $4, $5, $6}'
}

# slow_row NAME PORT HOST: one client pipelining SLOW_REQUESTS hits and reading at 1 MB/s.
slow_row() {
  local name=$1
  taskset -c "$CLIENT_CPUS" python3 - "$2" "$3" "$SLOW_REQUESTS" <<'PY' | awk -v n="$name" '{printf "  %-30s %s\n", n, $0}'
import socket, sys, threading, time
port, host, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
req = ("GET /1k HTTP/1.1\r\nHost: %s\r\nConnection: keep-alive\r\n\r\n" % host).encode()
s = socket.create_connection(("127.0.0.1", port))
threading.Thread(target=lambda: s.sendall(req * n), daemon=True).start()
start, got, buf, answers, end = time.time(), 0, b"", 0, "open"
while answers < n:
    allowed = int(1048576 * (time.time() - start)) - got
    if allowed <= 0:
        time.sleep(0.005)
        continue
    try:
        d = s.recv(min(allowed, 65536))
    except OSError as e:
        end = "%s at %.1f s" % (e.strerror, time.time() - start)
        break
    if not d:
        end = "closed at %.1f s" % (time.time() - start)
        break
    got += len(d)
    buf += d
    while True:
        i = buf.find(b"\r\n\r\n")
        if i < 0:
            break
        length = [int(l.split(b":")[1]) for l in buf[:i].split(b"\r\n") if l.lower().startswith(b"content-length:")]
        if not length or len(buf) < i + 4 + length[0]:
            break
        buf = buf[i + 4 + length[0]:]
        answers += 1
print("slow reader at 1 MB/s: %d of %d answers in %.1f s, connection %s" % (answers, n, time.time() - start, end))
PY
}

origin=$(free_port); node=$(free_port); ncache=$(free_port)
mkdir -p "$work/www"
[ -s "$work/www/1k" ] || head -c 1024 /dev/urandom > "$work/www/1k"
nginx_conf "$work/origin-pm" "$origin" 65 "root $work/www; add_header Cache-Control \"max-age=3600\";"
launch_nginx "$work/origin-pm" "$origin" || { echo "pipelined_memory: the origin did not start"; exit 0; }
start_nginx_cache "$ncache" "$origin" || { echo "pipelined_memory: nginx proxy_cache did not start"; exit 0; }
pin_servers "$(cat "$work/origin-pm/nginx.pid")" $(nginx_workers "$work/origin-pm") "$(cat "$work/ncache/nginx.pid")" $(nginx_workers "$work/ncache")
curl -s -o /dev/null "http://127.0.0.1:$ncache/1k"; curl -s -o /dev/null "http://127.0.0.1:$ncache/1k"

echo "== resident memory per pipelining client that never reads: up to $REQUESTS GETs of a cached 1 KB object each; servers on cores $SERVER_CPUS ($NODE_THREADS threads / $THREADS workers), clients on $CLIENT_CPUS =="
for variant in ${VARIANTS:-new}; do
  NODE_MODULES=""
  [ "$variant" != new ] && NODE_MODULES=$variant
  label="node ($([ "$variant" = new ] && echo this build || echo "$(basename "$(dirname "$variant")")"))"
  for clients in $CLIENTS; do
    NODE_MODULES=$NODE_MODULES start_node "$node" "$origin" "insert into wc_fcache(num, url, icase, rules, expire, unit, icookie, olimit, isdiskcache, note)
        values(1, 'a.test/*', 0, 0, 1, 1, 0, 0, 0, '');" || { echo "pipelined_memory: the node did not start, see $work/node.out"; exit 0; }
    pin_servers "$NODE_PID"
    curl -s -o /dev/null -H 'Host: a.test' "http://127.0.0.1:$node/1k"; curl -s -o /dev/null -H 'Host: a.test' "http://127.0.0.1:$node/1k"
    silent_row "$label" "$node" a.test "$clients" "$NODE_PID"
    stop_node
  done
done
for clients in $CLIENTS; do
  silent_row "nginx proxy_cache" "$ncache" a.test "$clients" $(nginx_workers "$work/ncache")
done
echo "== one client pipelining $SLOW_REQUESTS GETs of the cached 1 KB object, reading at 1 MB/s =="
for variant in ${VARIANTS:-new}; do
  NODE_MODULES=""
  [ "$variant" != new ] && NODE_MODULES=$variant
  NODE_MODULES=$NODE_MODULES start_node "$node" "$origin" "insert into wc_fcache(num, url, icase, rules, expire, unit, icookie, olimit, isdiskcache, note)
      values(1, 'a.test/*', 0, 0, 1, 1, 0, 0, 0, '');" || { echo "pipelined_memory: the node did not start, see $work/node.out"; exit 0; }
  pin_servers "$NODE_PID"
  curl -s -o /dev/null -H 'Host: a.test' "http://127.0.0.1:$node/1k"; curl -s -o /dev/null -H 'Host: a.test' "http://127.0.0.1:$node/1k"
  slow_row "node ($([ "$variant" = new ] && echo this build || echo "$(basename "$(dirname "$variant")")"))" "$node" a.test
  stop_node
done
slow_row "nginx proxy_cache" "$ncache" a.test
