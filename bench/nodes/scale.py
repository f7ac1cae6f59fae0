#!/usr/bin/env python3
"""How the service grows with nodes: 1, 2 and 3 tarvelo-server nodes on one PostgreSQL and one
Redis, each node pinned to a core of its own (taskset), Redis and PostgreSQL on cores of their
own, the load generators (bench_server --generate) on the cores left. For one node without the
bus, and for each node count with the bus, pairs of clients within a node and across nodes:

  conn        connections held (all logged in)
  logins/s    logins per second while they connect
  KiB/conn    growth of the nodes' resident memory per connection
  sat env/s   envelopes per second delivered at saturation (--window in flight per pair)
  us/env      node CPU (user + system, all nodes) per envelope delivered at saturation
  wr/env      write system calls of the nodes per envelope (client sockets and Redis)
  p50/p99 ms  latency from sender to recipient at 1000 envelopes/s offered

Usage: bench/nodes/scale.py [BUILD_DIR] [--pairs N] [--seconds S] [--window W] [--generators G] [--nodes 1,2,3]
Prints the machine's load average before and after: other work on the machine shows in the
figures. Every process it starts ends with it.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def cores():
    return sorted(os.sched_getaffinity(0))


def proc_cpu_us(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) * 1e6 / ticks


def proc_writes(pid):
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("syscw:"):
                return int(line.split()[1])
    return 0


def proc_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Service:
    """PostgreSQL, Redis and the TLS files, for every configuration of one run."""

    def __init__(self, work, pg_core, redis_core):
        self.work = work
        self.processes = []
        tls = os.path.join(work, "tls")
        os.makedirs(tls)
        run = lambda *args: subprocess.run(args, check=True, capture_output=True)
        self.ca, self.cert, self.key = (os.path.join(tls, n) for n in ("ca.pem", "cert.pem", "key.pem"))
        ca_key = os.path.join(tls, "ca.key")
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", ca_key, "-out", self.ca, "-subj", "/CN=bench CA", "-days", "2",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        csr = os.path.join(tls, "cert.csr")
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            self.key, "-out", csr, "-subj", "/CN=localhost")
        ext = os.path.join(tls, "ext.cnf")
        with open(ext, "w") as f:
            f.write("extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n")
        run("openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key, "-CAcreateserial",
            "-out", self.cert, "-days", "2", "-extfile", ext)
        # PostgreSQL runs as nobody when this runs as root.
        pg = os.path.join(work, "pg")
        os.makedirs(pg)
        as_user = []
        if os.geteuid() == 0:
            shutil.chown(pg, "nobody", "nogroup")
            as_user = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
        bin_dir = os.environ.get("TARVELO_PG_BIN", "/usr/lib/postgresql/15/bin")
        subprocess.run(as_user + [f"{bin_dir}/initdb", "-D", f"{pg}/data", "-U", "tarvelo", "-A", "trust", "-E",
                                  "UTF8", "--locale=C", "--no-sync"], check=True, capture_output=True)
        self._start(["taskset", "-c", str(pg_core)] + as_user +
                    [f"{bin_dir}/postgres", "-D", f"{pg}/data", "-k", pg, "-c", "listen_addresses=", "-c",
                     "fsync=off", "-c", "max_connections=300"], os.path.join(work, "pg.log"))
        self.pg_dir = pg
        redis_socket = os.path.join(work, "redis.sock")
        self._start(["taskset", "-c", str(redis_core), "redis-server", "--port", "0", "--unixsocket",
                     redis_socket, "--unixsocketperm", "700", "--save", "", "--appendonly", "no"],
                    os.path.join(work, "redis.log"))
        self.redis_url = "redis://" + redis_socket
        self.redis_socket = redis_socket
        for _ in range(300):
            ok = subprocess.run(["pg_isready", "-h", pg, "-U", "tarvelo"], capture_output=True).returncode == 0
            if ok and os.path.exists(redis_socket):
                break
            time.sleep(0.1)
        self.databases = 0

    def _start(self, args, log):
        out = open(log, "w")
        self.processes.append(subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT))

    def database(self):
        self.databases += 1
        name = f"scale{self.databases}"
        subprocess.run(["psql", "-h", self.pg_dir, "-U", "tarvelo", "-d", "postgres", "-qc",
                        f'CREATE DATABASE "{name}"'], check=True, capture_output=True)
        return f"postgresql:///{name}?host={self.pg_dir}&user=tarvelo"

    def redis_stats(self):
        out = subprocess.run(["redis-cli", "-s", self.redis_socket, "info", "stats"], capture_output=True,
                             text=True).stdout
        commands = int(re.search(r"total_commands_processed:(\d+)", out).group(1))
        return commands

    def stop(self):
        for process in reversed(self.processes):
            process.send_signal(signal.SIGINT)
        for process in self.processes:
            try:
                process.wait(15)
            except subprocess.TimeoutExpired:
                process.kill()


class Node:
    def __init__(self, build, work, name, core, settings):
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir)
        config = os.path.join(self.dir, "server.json")
        with open(config, "w") as f:
            json.dump(settings, f)
        self.log = open(os.path.join(self.dir, "log"), "w")
        self.process = subprocess.Popen(
            ["taskset", "-c", str(core), os.path.join(build, "server", "tarvelo-server"), "--dev", "--config",
             config, "--data", os.path.join(self.dir, "data"), "--listen", "127.0.0.1", "--port", "0"],
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.port = None
        for line in self.process.stdout:
            match = re.search(r"Listening on port (\d+)", line)
            if match:
                self.port = int(match.group(1))
                break
        if not self.port:
            raise RuntimeError(f"node {name} did not start; see {self.dir}/log")

    def url(self):
        return f"wss://localhost:{self.port}/ws"

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


class Generators:
    def __init__(self, build, cores_, ca):
        env = dict(os.environ, TARVELO_CA_FILE=ca)
        binary = os.path.join(build, "bench", "server", "bench_server")
        self.processes = [subprocess.Popen(["taskset", "-c", str(core), binary, "--generate"], stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE, text=True, env=env, bufsize=1)
                          for core in cores_]

    def ask(self, command):
        for i, process in enumerate(self.processes):
            process.stdin.write(command(i) + "\n")
            process.stdin.flush()
        return [process.stdout.readline().split() for process in self.processes]

    def stop(self):
        for process in self.processes:
            try:
                process.stdin.write("quit\n")
                process.stdin.flush()
                process.wait(10)
            except Exception:
                process.kill()


def percentile(values, p):
    if not values:
        return 0
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))]


def measure(service, generators, nodes, pairs, seconds, across, window, fresh):
    urls = ",".join(node.url() for node in nodes)
    per = pairs // len(generators.processes)
    pids = [node.process.pid for node in nodes]
    rss0 = sum(proc_rss_kib(pid) for pid in pids)
    start = time.monotonic()
    opened = generators.ask(lambda i: f"open tarvelo {urls} {2 * per} 20 0 {1 if across else 0}")
    login_s = time.monotonic() - start
    connections = sum(int(reply[1]) for reply in opened)
    time.sleep(1)
    rss1 = sum(proc_rss_kib(pid) for pid in pids)
    # Saturation: every pair keeps a window in flight.
    cpu0 = sum(proc_cpu_us(pid) for pid in pids)
    wr0 = sum(proc_writes(pid) for pid in pids)
    redis0 = service.redis_stats()
    sat = generators.ask(lambda i: f"saturate {per} {window} {seconds}")
    cpu1 = sum(proc_cpu_us(pid) for pid in pids)
    wr1 = sum(proc_writes(pid) for pid in pids)
    redis1 = service.redis_stats()
    received = sum(int(reply[2]) for reply in sat)
    measured_s = max(int(reply[3]) for reply in sat) / 1000
    # 1000 envelopes/s offered in all.
    rate = generators.ask(lambda i: f"rate {per} {1000 / len(generators.processes):.1f} {seconds}")
    latencies = []
    for reply in rate:
        count = int(reply[4])
        latencies += [int(v) for v in reply[5:5 + count]]
    generators.ask(lambda i: "close")
    return {
        "conn": connections,
        "logins/s": connections / login_s,
        # Only nodes that held no connections before show what one costs.
        "KiB/conn": (rss1 - rss0) / max(1, connections) if fresh else float("nan"),
        "sat env/s": received / measured_s,
        "us/env": (cpu1 - cpu0) / max(1, received),
        "wr/env": (wr1 - wr0) / max(1, received),
        "redis cmd/env": (redis1 - redis0) / max(1, received),
        "p50 ms": percentile(latencies, 0.5) / 1000,
        "p99 ms": percentile(latencies, 0.99) / 1000,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--pairs", type=int, default=1200)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--generators", type=int, default=0)
    parser.add_argument("--nodes", default="1,2,3")
    # In flight per pair at saturation: enough that a pair across nodes (a longer way) saturates too.
    parser.add_argument("--window", type=int, default=32)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    available = cores()
    counts = [int(n) for n in args.nodes.split(",")]
    most = max(counts)
    if len(available) < most + 3:
        sys.exit(f"needs at least {most + 3} cores, has {len(available)}")
    node_cores = available[:most]
    redis_core, pg_core = available[most], available[most + 1]
    generator_cores = available[most + 2:]
    if args.generators:
        generator_cores = generator_cores[:args.generators]
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print(f"cores: nodes {node_cores}, Redis {redis_core}, PostgreSQL {pg_core}, generators {generator_cores}")
    print("load average before: " + " ".join(f"{v:.1f}" for v in os.getloadavg()))
    work = tempfile.mkdtemp(prefix="tarvelo-scale-")
    os.chmod(work, 0o755)  # PostgreSQL, as nobody, reaches its directory inside
    service = Service(work, pg_core, redis_core)
    generators = Generators(build, generator_cores, service.ca)
    rows = []
    try:
        base = {"tls-cert": service.cert, "tls-key": service.key, "frames-per-second": 1000000,
                "frame-burst": 10000000, "prelogin-max": 1000000, "prelogin-per-address": 1000000,
                "send-queue-bytes": 64 * 1024 * 1024}
        configurations = []
        if 1 in counts:
            configurations.append(("1 node, no bus", 1, False, [False]))
        for count in counts:
            configurations.append((f"{count} node{'s' if count > 1 else ''}, bus", count, True,
                                   [False, True] if count > 1 else [False]))
        for label, count, bus, modes in configurations:
            settings = dict(base, storage=service.database(),
                            **{"code-key-file": os.path.join(work, f"code-key-{len(rows)}")})
            if bus:
                settings["bus"] = service.redis_url
            nodes = [Node(build, work, f"{len(rows)}-{i}", node_cores[i], settings) for i in range(count)]
            try:
                time.sleep(0.5)
                for across in modes:
                    figures = measure(service, generators, nodes, args.pairs, args.seconds, across, args.window,
                                      fresh=across == modes[0])
                    rows.append((label + (", pairs across" if across else ", pairs within" if count > 1 else ""),
                                 figures))
                    print(rows[-1][0], json.dumps({k: round(v, 2) for k, v in figures.items()}), flush=True)
            finally:
                for node in nodes:
                    node.stop()
    finally:
        generators.stop()
        service.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("load average after: " + " ".join(f"{v:.1f}" for v in os.getloadavg()))
    keys = list(rows[0][1].keys()) if rows else []
    print("\n| configuration | " + " | ".join(keys) + " |")
    print("|---|" + "---:|" * len(keys))
    for label, figures in rows:
        print(f"| {label} | " + " | ".join(f"{figures[k]:.2f}" if isinstance(figures[k], float) else str(figures[k])
                                            for k in keys) + " |")


if __name__ == "__main__":
    main()
