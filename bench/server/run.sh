#!/usr/bin/env bash
# Runs the server benchmark (tarvelo-server beside mosquitto, and the restart storm) with a file
# limit high enough for 10 000 connections on each side of loopback.
# Usage: bench/server/run.sh [BUILD_DIR] [benchmark flags...]
set -euo pipefail
build="${1:-build}"
shift || true
ulimit -n "$(ulimit -Hn)"
exec "$build/bench/server/bench_server" --benchmark_counters_tabular=true "$@"
