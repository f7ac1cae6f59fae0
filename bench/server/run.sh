#!/usr/bin/env bash
# Runs the server benchmark (tarvelo-server beside mosquitto, the restart storm, the cost of TLS)
# with a file limit high enough for 10 000 connections on each side of loopback.
#
# As root (with nftables), the bench runs in a network namespace of its own whose loopback
# gives the generators' connections TARVELO_BENCH_ADDRESSES (50) source addresses in turn,
# 127.0.0.2 upwards (SNAT), so the server sees clients from many machines as it would; the
# namespace also counts the resets the servers send. Otherwise every connection comes from
# 127.0.0.1.
# Usage: bench/server/run.sh [BUILD_DIR] [benchmark flags...]
set -euo pipefail
build="${1:-build}"
shift || true
addresses="${TARVELO_BENCH_ADDRESSES:-50}"

if [[ -z "${TARVELO_BENCH_NAMESPACE:-}" && "$addresses" -gt 1 ]]; then
    if [[ "$(id -u)" -eq 0 ]] && command -v nft >/dev/null && command -v unshare >/dev/null; then
        TARVELO_BENCH_NAMESPACE=1 exec unshare --net -- "$0" "$build" "$@"
    fi
    echo "run.sh: not root or no nft: every connection from 127.0.0.1" >&2
fi

if [[ -n "${TARVELO_BENCH_NAMESPACE:-}" ]]; then
    ip link set lo up
    if (( addresses > 250 )); then
        echo "run.sh: at most 250 source addresses" >&2
        exit 1
    fi
    map=""
    for ((i = 0; i < addresses; i++)); do
        map+="${map:+, }$i : 127.0.0.$((i + 2))"
    done
    # Resets are counted by direction: "reply" packets come from the side that accepted.
    nft -f - <<RULES
table ip tarvelo_bench {
    counter server_resets {}
    counter client_resets {}
    chain spread {
        type nat hook postrouting priority srcnat; policy accept;
        oif "lo" ip saddr 127.0.0.1 ip daddr 127.0.0.1 snat to numgen inc mod $addresses map { $map }
    }
    chain resets {
        type filter hook output priority filter; policy accept;
        tcp flags & rst == rst ct direction reply counter name "server_resets"
        tcp flags & rst == rst ct direction original counter name "client_resets"
    }
}
RULES
    export TARVELO_BENCH_SOURCE_ADDRESSES="$addresses"
fi

ulimit -n "$(ulimit -Hn)"
exec "$build/bench/server/bench_server" --benchmark_counters_tabular=true "$@"
