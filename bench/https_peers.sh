#!/usr/bin/env bash
# HTTPS of the node beside nginx on 127.0.0.1, with one certificate (RSA 2048, made with openssl)
# for every TLS server:
# - handshakes/s of openssl s_time (-new: full handshakes; -reuse: resumed sessions, with the share
#   the server resumed), CLIENTS clients at once, and wrk over HTTPS on a 1 KiB object with
#   keep-alive, against the node's https_port (a proxy host carrying the certificate, in front of an
#   nginx origin), nginx ssl with ssl_ecdh_curve prime256v1 and nginx ssl with its default curves,
#   both nginx passing every request to the same origin; and the same wrk over plain HTTP (the
#   node's proxy_port, nginx proxy_pass) for the share TLS takes. Each figure has the server's CPU
#   microseconds per handshake or request beside it (user+system of all its processes).
# - the node is run twice: with the bench's settings ("node": NODE_THREADS slave threads, large
#   buffers and limits) and as scripts/run lays it out ("node shipped": its shipped settings, only
#   its ports changed; SHIPPED=0 leaves it out);
# - MB/s and CPU seconds per GB of 1 GiB relayed from an nginx TLS origin through the node (an
#   upstream with ssl_opt 1) beside nginx proxy_pass https:// to the same origin.
# PINNED=1: every server on the first half of the cores, s_time and wrk on the other half, so the
# server is the limit; NODE_THREADS and nginx's workers default to the servers' half.
# Prints a table with the node's ratios; asserts nothing; exits 0 when it cannot run.
source "$(dirname "$0")/proxy_tree.sh"
SECONDS_PER_RUN=${SECONDS_PER_RUN:-10}
if [ "${PINNED:-0}" = 1 ]; then
  NODE_THREADS=${NODE_THREADS:-$SERVER_CPU_COUNT}
  CLIENTS=${CLIENTS:-$LOAD_CPU_COUNT}
  WRK_THREADS=$LOAD_CPU_COUNT
else
  NODE_THREADS=${NODE_THREADS:-$THREADS}
  CLIENTS=${CLIENTS:-4}
  WRK_THREADS=$THREADS
fi
THREADS=$NODE_THREADS  # nginx_conf's worker_processes
SHIPPED=${SHIPPED:-1}
tls=$work/tls
mkdir -p "$tls"
[ -s "$tls/bench.crt" ] || openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=bench.test \
  -keyout "$tls/bench.key" -out "$tls/bench.crt" 2>/dev/null || { echo "https_peers: openssl req failed"; exit 0; }
CERT="ssl_certificate $tls/bench.crt; ssl_certificate_key $tls/bench.key;"
PASS='proxy_http_version 1.1; proxy_set_header Connection ""; proxy_buffering off;'

# start_nginx_ssl NAME PORT ORIGIN_PORT [DIRECTIVES]: nginx in $work/NAME taking HTTPS with the
# certificate and passing every request to the plain origin over kept-alive connections.
start_nginx_ssl() {
  nginx_conf "$work/$1" "$2 ssl" 65 "$CERT ${4:-} location / { proxy_pass http://origin; $PASS } } upstream origin { server 127.0.0.1:$3; keepalive 256;"
  launch_nginx "$work/$1" "$2"
}

# start_tls_origin PORT: nginx serving $work/www over TLS.
start_tls_origin() {
  nginx_conf "$work/tls-origin" "$1 ssl" 65 "$CERT root $work/www;"
  launch_nginx "$work/tls-origin" "$1"
}

# start_nginx_https_proxy PORT TLS_ORIGIN_PORT: nginx taking plain HTTP and passing every request to
# the TLS origin over kept-alive connections (sessions reused, nginx's default).
start_nginx_https_proxy() {
  nginx_conf "$work/nproxy-https" "$1" 65 "location / { proxy_pass https://tls_origin; $PASS } } upstream tls_origin { server 127.0.0.1:$2; keepalive 256;"
  launch_nginx "$work/nproxy-https" "$1"
}

# handshakes PORT "PIDS" S_TIME_OPTIONS...: "handshakes/s resumed-percent us/handshake" of
# CLIENTS s_time clients at once, the last the CPU of the processes PIDS (and their descendants)
# per handshake; s_time marks each connection with 'r' when the server resumed its session.
handshakes() {
  local port=$1 i pids=() t0 t1 server before after
  # shellcheck disable=SC2086
  server=$(tree_pids $2)
  shift 2
  # shellcheck disable=SC2086
  before=$(cpu_seconds $server)
  t0=$(date +%s.%N)
  for i in $(seq "$CLIENTS"); do
    "${LOAD_PIN[@]}" openssl s_time -connect "127.0.0.1:$port" "$@" -time "$SECONDS_PER_RUN" >"$work/s_time.$i" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}"
  t1=$(date +%s.%N)
  # shellcheck disable=SC2086
  after=$(cpu_seconds $server)
  cat "$work"/s_time.* | awk -v s="$(echo "$t0 $t1" | awk '{print $2 - $1}')" -v cpu="$(echo "$before $after" | awk '{print $2 - $1}')" '
    /connections in [0-9]+ real seconds/ {n += $1}
    /^[r*t3]+$/ {marks += length($0); r += gsub(/r/, "")}
    END {printf "%.0f %.0f %.0f", n / s, marks ? 100 * r / marks : 0, n ? cpu * 1e6 / n : 0}'
  rm -f "$work"/s_time.*
}

# https_row PORT "PIDS": "new-hs/s us/hs reuse-hs/s resumed-% us/hs req/s p99 us/req" of one HTTPS
# server whose processes are PIDS. Full handshakes take the protocol s_time and the server agree
# on (TLS 1.3); resumed ones are TLS 1.2, as s_time reads nothing after a handshake and so never
# holds a TLS 1.3 ticket.
https_row() {
  local new reuse out
  new=$(handshakes "$1" "$2" -new)
  reuse=$(handshakes "$1" "$2" -reuse -tls1_2)
  out=$(wrk_cpu "$2" -t"$WRK_THREADS" -c256 -d"${SECONDS_PER_RUN}s" --latency -H 'Connection: keep-alive' \
    -H 'Host: a.test' "https://127.0.0.1:$1/1k")
  echo "$new" | awk '{printf "%s %s ", $1, $3}'
  echo "$reuse" | awk '{printf "%s %s %s ", $1, $2, $3}'
  echo "$(wrk_summary <<<"$out" | awk '{print $1, $5}') $(us_per_request <<<"$out")"
}

# plain_row URL "PIDS" [WRK ARGS]: "req/s us/req" of wrk over plain HTTP.
plain_row() {
  local url=$1 pids=$2 out
  shift 2
  out=$(wrk_cpu "$pids" -t"$WRK_THREADS" -c256 -d"${SECONDS_PER_RUN}s" --latency -H 'Connection: keep-alive' "$@" "$url")
  echo "$(wrk_summary <<<"$out" | awk '{print $1}') $(us_per_request <<<"$out")"
}

# ratio A B: A/B with two decimals, "-" when either is missing or B is 0.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else printf "-"}'; }

origin=$(free_port); tls_origin=$(free_port); node=$(free_port); https=$(free_port)
nginx_p256=$(free_port); nginx_default=$(free_port); nproxy_https=$(free_port); nproxy=$(free_port)
nshipped=$(free_port); https_shipped=$(free_port)
start_origin "$origin" && start_tls_origin "$tls_origin" && start_nginx_proxy "$nproxy" "$origin" &&
  start_nginx_ssl nginx-ssl-p256 "$nginx_p256" "$origin" "ssl_ecdh_curve prime256v1;" &&
  start_nginx_ssl nginx-ssl-default "$nginx_default" "$origin" &&
  start_nginx_https_proxy "$nproxy_https" "$tls_origin" ||
  { echo "https_peers: an nginx did not start, see $work"; exit 0; }

# node_sql HTTPS_PORT: the proxy hosts of a node. s_time sends no server name: the node looks its
# certificate up by the address reached, 127.0.0.1:PORT. tls.test's upstream is the TLS origin.
# The origin's files carry Last-Modified, which the node's intelligent caching keeps: a
# refuse-cache rule for a.test makes the node relay every request, as nginx does.
node_sql() {
  echo "insert into wc_rcache(num, url, icase, rules, olimit, cachelocation, note) values(1, 'a.test/*', 0, 0, 0, 0, '');
  insert into upfetch(wid, host, balance, note, ssl_opt, ssl_crt_content, ssl_key_content)
    values(2, '127.0.0.1:$1', 0, '', 1, readfile('$tls/bench.crt'), readfile('$tls/bench.key'));
  insert into wc_upstream(wid, host, weight, note) values(2, '127.0.0.1:$origin', 1, '');
  insert into upfetch(wid, host, balance, note) values(3, 'tls.test', 0, '');
  insert into wc_upstream(wid, host, weight, note, ssl_opt) values(3, '127.0.0.1:$tls_origin', 1, '', 1);"
}
NODE_HTTPS_PORT=$https start_node "$node" "$origin" "$(node_sql "$https")" &&
  wait_port "$https" || { echo "https_peers: the node did not start, see $work/node.out"; exit 0; }
SHIPPED_PID=""
if [ "$SHIPPED" = 1 ]; then
  bench_pid=$NODE_PID
  if NODE_TREE=$work/node-shipped NODE_SHIPPED=1 NODE_HTTPS_PORT=$https_shipped \
       start_node "$nshipped" "$origin" "$(node_sql "$https_shipped")" && wait_port "$https_shipped"; then
    SHIPPED_PID=$NODE_PID
  else
    echo "https_peers: the shipped node did not start, see $work/node-shipped.out"
  fi
  NODE_PID=$bench_pid
fi

checks=("https://127.0.0.1:$https/1k|a.test" "http://127.0.0.1:$node/1k|tls.test")
[ -n "$SHIPPED_PID" ] && checks+=("https://127.0.0.1:$https_shipped/1k|a.test")
for check in "${checks[@]}"; do
  code=$(curl -k -s -o /dev/null -w '%{http_code}' --max-time 10 -H "Host: ${check#*|}" "${check%|*}")
  [ "$code" = 200 ] || echo "https_peers: the node answers $code to ${check%|*} for ${check#*|}; its rows measure that"
done

echo "== HTTPS on 127.0.0.1: $CLIENTS s_time clients for ${SECONDS_PER_RUN}s each; wrk -t$WRK_THREADS -c256 -d${SECONDS_PER_RUN}s, 1 KiB, keep-alive ($PIN_NOTE) =="
read -r node_new node_new_us node_reuse node_resumed node_reuse_us node_rps node_p99 node_us <<<"$(https_row "$https" "$NODE_PID")"
if [ -n "$SHIPPED_PID" ]; then
  read -r ship_new ship_new_us ship_reuse ship_resumed ship_reuse_us ship_rps ship_p99 ship_us <<<"$(https_row "$https_shipped" "$SHIPPED_PID")"
fi
read -r p256_new p256_new_us p256_reuse p256_resumed p256_reuse_us p256_rps p256_p99 p256_us <<<"$(https_row "$nginx_p256" "$(cat "$work/nginx-ssl-p256/nginx.pid")")"
read -r def_new def_new_us def_reuse def_resumed def_reuse_us def_rps def_p99 def_us <<<"$(https_row "$nginx_default" "$(cat "$work/nginx-ssl-default/nginx.pid")")"
line() {  # NAME new us reuse resumed us rps p99 us
  printf '  %-28s %9s %7s %9s (%3s%%) %7s %10s %9s %7s\n' "$@"
}
printf '  %-28s %9s %7s %16s %7s %10s %9s %7s\n' server 'new hs/s' 'us/hs' 'reuse 1.2 (res.)' 'us/hs' 'wrk req/s' 'wrk p99' 'us/req'
line "node https_port" "$node_new" "$node_new_us" "$node_reuse" "$node_resumed" "$node_reuse_us" "$node_rps" "$node_p99" "$node_us"
[ -n "$SHIPPED_PID" ] && line "node shipped" "$ship_new" "$ship_new_us" "$ship_reuse" "$ship_resumed" "$ship_reuse_us" "$ship_rps" "$ship_p99" "$ship_us"
line "nginx ssl, prime256v1" "$p256_new" "$p256_new_us" "$p256_reuse" "$p256_resumed" "$p256_reuse_us" "$p256_rps" "$p256_p99" "$p256_us"
line "nginx ssl, default curves" "$def_new" "$def_new_us" "$def_reuse" "$def_resumed" "$def_reuse_us" "$def_rps" "$def_p99" "$def_us"
ratios() {  # NAME NODE_NEW NODE_REUSE NODE_RPS PEER_NEW PEER_REUSE PEER_RPS
  printf '  %-28s %9s %7s %16s %7s %10s\n' "$1" "$(ratio "$2" "$5")" "" "$(ratio "$3" "$6")" "" "$(ratio "$4" "$7")"
}
ratios "node / nginx prime256v1" "$node_new" "$node_reuse" "$node_rps" "$p256_new" "$p256_reuse" "$p256_rps"
ratios "node / nginx default curves" "$node_new" "$node_reuse" "$node_rps" "$def_new" "$def_reuse" "$def_rps"
if [ -n "$SHIPPED_PID" ]; then
  ratios "shipped / nginx prime256v1" "$ship_new" "$ship_reuse" "$ship_rps" "$p256_new" "$p256_reuse" "$p256_rps"
  ratios "shipped / nginx default" "$ship_new" "$ship_reuse" "$ship_rps" "$def_new" "$def_reuse" "$def_rps"
fi
echo "  (us/hs, us/req: the server's user+system CPU per handshake or request, all its processes)"
echo "  the same wrk over plain HTTP, for the share TLS takes:"
read -r node_plain node_plain_us <<<"$(plain_row "http://127.0.0.1:$node/1k" "$NODE_PID" -H 'Host: a.test')"
read -r nginx_plain nginx_plain_us <<<"$(plain_row "http://127.0.0.1:$nproxy/1k" "$(cat "$work/nproxy/nginx.pid")")"
printf '  %-30s %12s %12s %12s\n' '' 'node' 'nginx' 'node/nginx'
printf '  %-30s %12s %12s %12s\n' 'wrk req/s, plain HTTP' "$node_plain" "$nginx_plain" "$(ratio "$node_plain" "$nginx_plain")"
printf '  %-30s %12s %12s %12s\n' 'us/req, plain HTTP' "$node_plain_us" "$nginx_plain_us" "$(ratio "$node_plain_us" "$nginx_plain_us")"
printf '  %-30s %12s %12s %12s\n' 'HTTPS / plain HTTP' "$(ratio "$node_rps" "$node_plain")" "$(ratio "$p256_rps" "$nginx_plain")" ''
kill -0 "$NODE_PID" 2>/dev/null || { echo "https_peers: the node ended, see $work/node.out"; exit 0; }

echo "== 1 GiB relayed from an nginx TLS origin (plain HTTP client side) =="
read -r node_mbs node_cpu node_bytes <<<"$(TRANSFER_HOST=tls.test transfer_figures "http://127.0.0.1:$node" $(tree_pids "$NODE_PID"))"
read -r nginx_mbs nginx_cpu nginx_bytes <<<"$(transfer_figures "http://127.0.0.1:$nproxy_https" $(nginx_workers "$work/nproxy-https"))"
printf '  %-30s %8s %10s %12s\n' proxy 'MB/s' 'CPU s/GB' 'bytes'
printf '  %-30s %8s %10s %12s\n' "node, upstream ssl_opt 1" "$node_mbs" "$node_cpu" "$node_bytes"
printf '  %-30s %8s %10s %12s\n' "nginx proxy_pass https://" "$nginx_mbs" "$nginx_cpu" "$nginx_bytes"
printf '  %-30s %8s %10s\n' "node / nginx" "$(ratio "$node_mbs" "$nginx_mbs")" "$(ratio "$node_cpu" "$nginx_cpu")"
exit 0
