# Shared by bench/edge_pages and bench/edge_files: builds the release tree, lays out a runtime
# tree under $tree with the edge server and the edge_out sub-module, and starts the daemon with
# the given [system] lines of quorind.ini. Sourced, not run.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
set +e
install_all_packages
cd "$ROOT"
# With the benchmark programs and sub-modules (build/release/bench/), which scripts/run leaves out.
configure_and_build build/release -DCMAKE_BUILD_TYPE=Release -DVOR_TESTS=OFF -DVOR_BENCH=ON >/dev/null
ulimit -n "$(ulimit -Hn)" 2>/dev/null
THREADS=${THREADS:-4}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do nc -z 127.0.0.1 "$1" 2>/dev/null && return 0; sleep 0.1; done; return 1; }

# lay_out_edge TREE PORT: the runtime tree with edge_out as the one sub-module.
lay_out_edge() {
  local tree=$1 port=$2
  rm -rf "$tree"
  mkdir -p "$tree"/{bin,config,logs,modules,nginx}
  cp -a build/release/libvorcore.so* build/release/quorind "$tree/bin/"
  cp build/release/libedgeserv.so.1.0.0 "$tree/modules/libedgeserv.so"
  cp build/release/libvoraux.so.1.0.0 "$tree/modules/libvoraux.so.1"
  cp build/release/bench/libedge_out_module.so.1.0.0 "$tree/modules/libedge_out.so"
  printf '[system]\nmax_network_threads=%s\nmax_network_connections=30000\nproxy_port=127.0.0.1:%s\n[modules]\nmodule-0=libedgeserv.so\nexport-0=edgeserv\n' \
    "$THREADS" "$port" > "$tree/config/quorind.ini"
  printf '[system]\ndisplay_console=0\nnetwork_refresh=0\n[modules]\nmodule-0=libedge_out.so\nexport-0=edge_out\n' \
    > "$tree/modules/zazudaza.ini"
}

# nginx_conf DIR PORT KEEPALIVE_TIMEOUT BODY: DIR/nginx.conf, its pid and log in DIR.
nginx_conf() {
  mkdir -p "$1"
  cat > "$1/nginx.conf" <<CONF
worker_processes $THREADS;
worker_rlimit_nofile 40000;
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections 30000; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  keepalive_timeout $3;
  server { listen 127.0.0.1:$2; $4 }
}
CONF
}

# Pinned mode (PINNED=1): servers on the first half of this shell's cores, the load generator on
# the other half, so the server and not wrk is the limit. Servers start under SERVER_PIN and wrk
# under LOAD_PIN (both empty unless pinned); a mask set at a process's start holds for every
# process and thread it starts later. SERVER_CPU_COUNT and LOAD_CPU_COUNT: the halves' sizes.
read -r SERVER_CPUS LOAD_CPUS SERVER_CPU_COUNT LOAD_CPU_COUNT < <(python3 -c '
import os
cpus = sorted(os.sched_getaffinity(0))
half = max(1, len(cpus) // 2)
load = cpus[half:] or cpus
print(",".join(map(str, cpus[:half])), ",".join(map(str, load)), half, len(load))')
SERVER_PIN=()
LOAD_PIN=()
PIN_NOTE=unpinned
if [ "${PINNED:-0}" = 1 ]; then
  SERVER_PIN=(taskset -c "$SERVER_CPUS")
  LOAD_PIN=(taskset -c "$LOAD_CPUS")
  PIN_NOTE="pinned: servers on cores $SERVER_CPUS, wrk on $LOAD_CPUS"
fi

# wrk's requests per second, transfer per second and 99th percentile latency (and CPU_US, the
# server's CPU microseconds per request, when set).
wrk_summary() {
  awk -v cpu="${CPU_US:-}" '/Requests\/sec/ {r=$2} /Transfer\/sec/ {t=$2} /^ +99%/ {p=$2} /Socket errors/ {e=$0}
       END {printf "%12s req/s %10s/s  p99 %8s", r, t, p; if (cpu != "") printf "  %7s us/req", cpu; printf "  %s", e}'
}

run_wrk() {
  local url=$1 conns=$2; shift 2
  "${LOAD_PIN[@]}" wrk -t"$THREADS" -c"$conns" -d"${SECONDS_PER_RUN}s" --latency "$@" "$url" 2>&1 | wrk_summary
}

# run_wrk_cpu "PIDS" URL CONNS [WRK ARGS]: run_wrk's figures with the CPU per request of the
# processes PIDS and their descendants.
run_wrk_cpu() {
  local pids=$1 url=$2 conns=$3 out; shift 3
  out=$(wrk_cpu "$pids" -t"$THREADS" -c"$conns" -d"${SECONDS_PER_RUN}s" --latency "$@" "$url")
  CPU_US=$(us_per_request <<<"$out") wrk_summary <<<"$out"
}

# tree_pids PID...: the processes given and all their descendants, each once.
tree_pids() {
  local p
  for p in "$@"; do
    echo "$p"
    # shellcheck disable=SC2046
    tree_pids $(pgrep -P "$p")
  done | sort -un
}

# wrk_cpu "PIDS" WRK_ARGS...: wrk's output, then "server-cpu-s: S", the CPU seconds that the
# processes PIDS and their descendants spent while wrk ran.
wrk_cpu() {
  local pids before after
  # shellcheck disable=SC2086
  pids=$(tree_pids $1); shift
  # shellcheck disable=SC2086
  before=$(cpu_seconds $pids)
  "${LOAD_PIN[@]}" wrk "$@" 2>&1
  # shellcheck disable=SC2086
  after=$(cpu_seconds $pids)
  awk -v a="$after" -v b="$before" 'BEGIN {printf "server-cpu-s: %.2f\n", a - b}'
}

# us_per_request: the CPU microseconds per request of wrk_cpu's output on stdin.
us_per_request() {
  awk '/ requests in / {n=$1} /^server-cpu-s:/ {c=$2} END {printf "%.1f", (n ? c * 1e6 / n : 0)}'
}

# CPU seconds (user + system) of the processes given, from /proc.
cpu_seconds() {
  local hz total=0 p
  hz=$(getconf CLK_TCK)
  for p in "$@"; do total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0))); done
  echo "$total $hz" | awk '{printf "%.2f", $1 / $2}'
}
