#!/usr/bin/env bash
# The service on two nodes behind HAProxy, with its own PostgreSQL and Redis, all on loopback:
# a tarvelo-cli call between profiles on different nodes, then the node of the callee killed
# with SIGKILL; the callee comes back through the balancer on the other node, the next call
# connects, and both call logs hold both calls.
set -euo pipefail
server=$1 cli=$2
export TARVELO_MEDIA=test
source "$(dirname "$0")/lib.sh"
pgbin=${TARVELO_PG_BIN:-/usr/lib/postgresql/15/bin}

# PostgreSQL refuses to run as root: then it runs as nobody.
as_db=()
if [ "$(id -u)" -eq 0 ]; then
  as_db=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  chown nobody:nogroup "$work"
  chmod 755 "$work"
fi
"${as_db[@]}" "$pgbin/initdb" -D "$work/pg" -U tarvelo -A trust -E UTF8 --locale=C --no-sync >"$work/initdb.log" 2>&1
"${as_db[@]}" "$pgbin/postgres" -D "$work/pg" -k "$work" -c listen_addresses= -c fsync=off >"$work/pg.log" 2>&1 &
pids+=($!)
redis-server --port 0 --unixsocket "$work/redis.sock" --unixsocketperm 700 --save '' --appendonly no \
  >"$work/redis.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do "$pgbin/pg_isready" -q -h "$work" && [ -S "$work/redis.sock" ] && break; sleep 0.1; done
"$pgbin/pg_isready" -q -h "$work" || { echo "PostgreSQL did not start"; cat "$work/pg.log"; exit 1; }

# A free loopback port for the balancer (the nodes pick their own).
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 20000))
    ss -Htln "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
}
lb=$(free_port)

start_node() { # name
  mkdir -p "$work/$1"
  cat >"$work/$1.json" <<JSON
{"storage": "postgresql:///postgres?host=$work&user=tarvelo", "bus": "redis://$work/redis.sock",
 "presence-lease-seconds": 3, "code-key-file": "$work/code-key", "origin": "localhost:$lb",
 "tls-cert": "$work/tls/server.pem", "tls-key": "$work/tls/server.key"}
JSON
  "$server" --dev --config "$work/$1.json" --data "$work/$1" --listen 127.0.0.1 --port 0 \
    >"$work/$1.out" 2>"$work/$1.log" &
  pids+=($!)
  eval "${1}_pid=$!"
  wait_for "$work/$1.out" "Listening on port"
  eval "${1}_port=$(grep -o 'Listening on port [0-9]*' "$work/$1.out" | grep -o '[0-9]*$')"
}

# One certificate for every node: made by a development server, then shared.
"$server" --dev --data "$work/tls-maker" --listen 127.0.0.1 --port 0 >"$work/tls-maker.out" 2>&1 &
maker=$!
wait_for "$work/tls-maker.out" "Listening on port"
kill "$maker"; wait "$maker" 2>/dev/null || true
mkdir -p "$work/tls"
cp "$work/tls-maker/dev-tls/"* "$work/tls/"
[ -f "$work/tls/server.pem" ] || { echo "no development certificate"; exit 1; }
export TARVELO_CA_FILE="$work/tls/ca.pem"

start_node one
start_node two
# The callee's node first while it is up; a node that stops answering is out within a second.
cat >"$work/haproxy.cfg" <<CFG
global
  maxconn 1000
defaults
  mode tcp
  timeout connect 2s
  timeout client 1h
  timeout server 1h
  option redispatch
  retries 3
frontend tarvelo
  bind 127.0.0.1:$lb
  default_backend nodes
backend nodes
  balance first
  server two 127.0.0.1:$two_port check inter 200 fall 2 rise 2
  server one 127.0.0.1:$one_port check inter 200 fall 2 rise 2
CFG
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do ss -Htln "sport = :$lb" | grep -q . && break; sleep 0.1; done

# Alice talks to node one directly, Bob through the balancer (node two while it lives).
port=$one_port; make_profile alice
port=$lb; make_profile bob
introduce alice bob; introduce bob alice

"$cli" --profile bob answer >"$work/bob.out" 2>&1 &
pids+=($!)
wait_for "$work/bob.out" "Ждём звонков"
wait_for "$work/two.log" "login" 10

call() { # output file
  "$cli" --profile alice call bob --seconds 3 >"$1" 2>&1 || { echo "the call failed:"; cat "$1" "$work/bob.out"; exit 1; }
  grep -q "Состояние: разговор" "$1" || { cat "$1"; exit 1; }
  grep -q "Состояние: завершён (hangUp)" "$1" || { cat "$1"; exit 1; }
}
call "$work/alice1.out"
grep -q "login" "$work/one.log" || { echo "Alice is not on node one"; exit 1; }

# Node two dies; Bob's client reconnects through the balancer to node one.
kill -KILL "$two_pid"
wait_for "$work/one.log" "login $(address bob | cut -c1-8)" 30
call "$work/alice2.out"
wait_for "$work/bob.out" "Состояние: завершён (hangUp)"
for who in alice bob; do
  n=$(grep -o '"outcome":"answered"' "$(profile_dir $who)/call_log.json" | wc -l)
  [ "$n" -eq 2 ] || { echo "$who's call log holds $n answered calls, not 2"; cat "$(profile_dir $who)/call_log.json"; exit 1; }
done
echo "calls across nodes done"
