#!/usr/bin/env python3
"""Side-by-side benchmark of the engine, nginx and lighttpd on 127.0.0.1.

Servers are pinned to cores 0-1, wrk to cores 2-5 and the latency probe to cores 6-7.
Throughput figures are medians of several wrk rounds; latency percentiles come from
bench/latency_probe (one blocking client per connection, uncorrected).
"""
import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SERVER_CPUS = "0,1"
WRK_CPUS = "2-5"
PROBE_CPUS = "6,7"
WORKERS = 2

# The small reply: about the size of the machine API's "about" document.
SMALL_BODY = ("{\n" + "".join('    "key%02d": "%s",\n' % (i, "v" * 20) for i in range(11)) + '    "end": true\n}\n')

FILES = {"1k.bin": 1024, "64k.bin": 64 * 1024, "1m.bin": 1024 * 1024}


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def process_tree(pid):
    """pid and all its descendants (nginx workers)."""
    out = subprocess.run(["ps", "-e", "-o", "pid=,ppid="], capture_output=True, text=True).stdout
    children = {}
    pairs = [l.split() for l in out.strip().splitlines()]
    for p, pp in pairs:
        children.setdefault(int(pp), []).append(int(p))
    result, todo = [], [pid]
    while todo:
        p = todo.pop()
        result.append(p)
        todo.extend(children.get(p, []))
    return result


class Server:
    def __init__(self, name, argv, port, cwd=None):
        self.name, self.port = name, port
        self.proc = subprocess.Popen(["taskset", "-c", SERVER_CPUS] + argv, cwd=cwd,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     start_new_session=True)

    def ready(self):
        if not wait_port(self.port):
            raise RuntimeError("%s did not start" % self.name)
        return self

    def pids(self):
        return process_tree(self.proc.pid)

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def start_engine(build, www=None, name="engine"):
    """The engine with the fixed ~400-byte handler, or (given www) serving files: the
    fixed handler answers every request, so files need a server without it."""
    exe = os.path.join(build, "bin", "engine_server")
    port = free_port()
    argv = [exe, "listening_port=127.0.0.1:%d" % port, "--threads", str(WORKERS)]
    argv += ["document_root=" + www] if www else ["--handler", "fixed"]
    return Server(name, argv, port).ready()


def start_nginx(work, www, sendfile):
    port = free_port()
    prefix = tempfile.mkdtemp(prefix="nginx-", dir=work)
    os.chmod(prefix, 0o755)
    body = SMALL_BODY.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""
worker_processes %d;
daemon off;
pid %s/nginx.pid;
error_log %s/error.log error;
events { worker_connections 8192; }
http {
    access_log off;
    sendfile %s;
    keepalive_requests 1000000;
    keepalive_timeout 300s;
    default_type application/octet-stream;
    client_body_temp_path %s/body;
    proxy_temp_path %s/proxy;
    fastcgi_temp_path %s/fcgi;
    uwsgi_temp_path %s/uwsgi;
    scgi_temp_path %s/scgi;
    server {
        listen 127.0.0.1:%d backlog=4096;
        root %s;
        location = /small { default_type application/json; return 200 "%s"; }
    }
}
""" % (WORKERS, prefix, prefix, "on" if sendfile else "off", prefix, prefix, prefix, prefix,
       prefix, port, www, body))
    return Server("nginx-sendfile-%s" % ("on" if sendfile else "off"),
                  ["nginx", "-p", prefix, "-c", conf], port).ready()


def start_lighttpd(work, www):
    port = free_port()
    d = tempfile.mkdtemp(prefix="lighttpd-", dir=work)
    conf = os.path.join(d, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write("""
server.document-root = "%s"
server.bind = "127.0.0.1"
server.port = %d
server.errorlog = "%s/error.log"
server.max-keep-alive-requests = 1000000
server.max-keep-alive-idle = 300
server.max-connections = 8192
server.max-fds = 16384
""" % (www, port, d))
    return Server("lighttpd", ["lighttpd", "-D", "-f", conf], port).ready()


WRK_RE = {
    "rps": re.compile(r"Requests/sec:\s+([\d.]+)"),
    "transfer": re.compile(r"Transfer/sec:\s+([\d.]+)([KMG]?B)"),
    "sockerr": re.compile(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)"),
    "non2xx": re.compile(r"Non-2xx or 3xx responses: (\d+)"),
}
UNIT = {"B": 1, "KB": 1024, "MB": 1024 ** 2, "GB": 1024 ** 3}


def wrk(port, path, conns, seconds, headers=()):
    threads = min(4, conns)
    argv = ["taskset", "-c", WRK_CPUS, "wrk", "-t%d" % threads, "-c%d" % conns, "-d%ds" % seconds,
            "--timeout", "10s"]
    for h in headers:
        argv += ["-H", h]
    argv.append("http://127.0.0.1:%d%s" % (port, path))
    out = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60).stdout
    m = WRK_RE["rps"].search(out)
    t = WRK_RE["transfer"].search(out)
    se = WRK_RE["sockerr"].search(out)
    nx = WRK_RE["non2xx"].search(out)
    return {
        "rps": float(m.group(1)) if m else 0.0,
        "mbps": float(t.group(1)) * UNIT[t.group(2)] / 1e6 if t else 0.0,
        "errors": sum(int(x) for x in se.groups()) if se else 0,
        "non2xx": int(nx.group(1)) if nx else 0,
    }


def probe(probe_exe, port, path, conns, seconds):
    out = subprocess.run(["taskset", "-c", PROBE_CPUS, probe_exe, "127.0.0.1", str(port), path,
                          str(conns), str(seconds)], capture_output=True, text=True,
                         timeout=seconds + 60).stdout
    m = re.search(r"p50_us ([\d.]+) p99_us ([\d.]+)", out)
    return (float(m.group(1)), float(m.group(2))) if m else (0.0, 0.0)


def summary(rounds, p50=0.0, p99=0.0):
    """The metrics of one server's wrk rounds: medians of the rates, sums of the failures."""
    return {
        "rps": statistics.median(r["rps"] for r in rounds),
        "mbps": statistics.median(r["mbps"] for r in rounds),
        "errors": sum(r["errors"] for r in rounds),
        "non2xx": sum(r["non2xx"] for r in rounds),
        "p50": p50, "p99": p99,
    }


def measure(server, probe_exe, path, conns, args, headers=()):
    rounds = [wrk(server.port, path, conns, args.seconds, headers) for _ in range(args.rounds)]
    p50, p99 = (0.0, 0.0)
    if not headers:
        p50, p99 = probe(probe_exe, server.port, path, min(conns, 500), 2)
    return summary(rounds, p50, p99)


def measure_interleaved(servers, path, conns, args, headers=()):
    """Throughput of several servers, their rounds taken in turn, so that a change in the
    machine's load falls on all of them alike. Result: name -> metrics, as measure's."""
    rounds = {s.name: [] for s in servers}
    for _ in range(args.rounds):
        for s in servers:
            rounds[s.name].append(wrk(s.port, path, conns, args.seconds, headers))
    return {name: dict(summary(rs), rounds=[r["rps"] for r in rs]) for name, rs in rounds.items()}


def idle_memory(server, path, count=1000):
    """Resident KiB per idle keep-alive connection, each after one request."""
    req = ("GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" % path).encode()
    warm = socket.create_connection(("127.0.0.1", server.port), timeout=5)
    warm.sendall(req)
    warm.recv(65536)
    time.sleep(0.3)
    before = rss_kib(server.pids())
    socks = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=5)
            s.sendall(req)
            socks.append(s)
        for s in socks:
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        time.sleep(0.5)
        after = rss_kib(server.pids())
    finally:
        for s in socks:
            s.close()
        warm.close()
    return (after - before) * 1024.0 / count


def make_www(work):
    www = os.path.join(work, "www")
    os.makedirs(www, exist_ok=True)
    for name, size in FILES.items():
        with open(os.path.join(www, name), "wb") as f:
            f.write(os.urandom(size))
    with open(os.path.join(www, "small"), "w") as f:
        f.write(SMALL_BODY)
    return www


def build_probe(out, name="latency_probe"):
    exe = os.path.join(out, name)
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), name + ".cpp")
    subprocess.run(["g++", "-O2", "-std=c++17", "-pthread", "-o", exe, src], check=True)
    return exe


BURST_CLIENTS = 10000
BURST_ROUNDS = 3


def burst(burst_exe, server):
    """A new client's wait for its first reply while BURST_CLIENTS others connect at once
    (bench/burst_probe), and how long the whole burst took to be answered."""
    out = subprocess.run(["taskset", "-c", PROBE_CPUS, burst_exe, "127.0.0.1", str(server.port), "/small",
                          str(BURST_CLIENTS), str(BURST_ROUNDS)], capture_output=True, text=True,
                         timeout=BURST_ROUNDS * 60 + 60).stdout
    m = re.search(r"burst_s ([\d.]+) probes (\d+) p50_us ([\d.]+) p99_us ([\d.]+) max_us ([\d.]+) failed (\d+)", out)
    if not m:
        return None
    keys = ("seconds", "probes", "p50", "p99", "max", "failed")
    return dict(zip(keys, (float(m.group(i)) for i in range(1, 7))))


def raise_fd_limit():
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))


def chart(rows, out):
    data = os.path.join(out, "ratios.dat")
    png = os.path.join(out, "ratios.png")
    with open(data, "w") as f:
        for i, (label, ratio) in enumerate(rows):
            f.write('%d "%s" %.3f\n' % (i, label, ratio))
    script = """
set terminal pngcairo size 1100,660 font "DejaVu Sans,10"
set rmargin 12
set bmargin 14
set output "%s"
set title "engine / peer throughput (1.0 = as fast as the peer)"
set style fill solid 0.8
set boxwidth 0.6
set yrange [0:*]
set xtics rotate by -45 nomirror
set grid ytics
set arrow from graph 0, first 1 to graph 1, first 1 nohead dt 2 lc rgb "red"
plot "%s" using 1:3:xtic(2) with boxes lc rgb "#3a7bd5" notitle
""" % (png, data)
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    except (OSError, subprocess.CalledProcessError) as e:
        log("chart skipped:", e)
    return png


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--out", default="build/bench")
    ap.add_argument("--quick", action="store_true", help="one 2-second round per case")
    ap.add_argument("--only", default="small,files,memory,close,burst,machine")
    ap.add_argument("--base", help="another build (its build directory) whose engine the close "
                    "case also measures, its rounds taken in turn with this one's")
    args = ap.parse_args()
    args.seconds, args.rounds = (2, 1) if args.quick else (5, 3)
    only = set(args.only.split(","))
    load_at_start = os.getloadavg()[0]
    os.makedirs(args.out, exist_ok=True)
    # Absolute, since nginx takes its paths relative to its prefix; readable by all, since
    # nginx's workers drop to an unprivileged user when started as root.
    work = tempfile.mkdtemp(prefix="bench-", dir=os.path.abspath(args.out))
    os.chmod(work, 0o755)
    raise_fd_limit()
    www = make_www(work)
    probe_exe = build_probe(args.out)
    burst_exe = build_probe(args.out, "burst_probe")
    results = []   # (section, case, server, metrics)
    memory = {}
    bursts = {}

    def run(section, case, server, path, conns, headers=()):
        log("  %s %s %s" % (section, case, server.name))
        m = measure(server, probe_exe, path, conns, args, headers)
        results.append((section, case, server.name, m))

    if "memory" in only:
        # Fresh servers: after a load run the allocators keep their grown heaps, and the
        # idle connections would fit into memory that is already resident.
        for name, start, path in (("engine", lambda: start_engine(args.build), "/small"),
                                  ("nginx", lambda: start_nginx(work, www, sendfile=False), "/small"),
                                  ("lighttpd", lambda: start_lighttpd(work, www), "/1k.bin")):
            log("  memory %s" % name)
            server = start()
            try:
                memory[name] = idle_memory(server, path)
            finally:
                server.stop()

    servers = {}
    try:
        servers["engine"] = start_engine(args.build)
        servers["engine-files"] = start_engine(args.build, www)
        servers["nginx"] = start_nginx(work, www, sendfile=False)
        servers["nginx-sendfile"] = start_nginx(work, www, sendfile=True)
        servers["lighttpd"] = start_lighttpd(work, www)
        if args.base and "close" in only:
            servers["engine-base"] = start_engine(args.base, www, name="engine-base")
        if "small" in only:
            for c in (1, 50, 500, 2000):
                for name in ("engine", "nginx"):
                    run("small reply", "c=%d" % c, servers[name], "/small", c)
        if "files" in only:
            for fname in FILES:
                for name in ("engine-files", "nginx", "nginx-sendfile", "lighttpd"):
                    run("static file", fname, servers[name], "/" + fname, 50)
        if "close" in only:
            # A file reply, whose head says "Connection: close": wrk reuses a connection
            # unless the reply itself says so, and a handler's reply carries only the
            # headers its handler writes.
            names = ["engine-files", "nginx", "lighttpd"]
            if args.base:
                # Before and after a change: rounds in turn, since the two are compared.
                names.remove("engine-files")
                log("  Connection: close 1k.bin c=50 engine and engine-base, rounds in turn")
                pair = measure_interleaved([servers["engine-files"], servers["engine-base"]], "/1k.bin", 50,
                                           args, headers=("Connection: close",))
                for name, m in pair.items():
                    log("    %s rounds %s" % (name, " ".join("%.0f" % r for r in m["rounds"])))
                    results.append(("Connection: close", "1k.bin c=50", name, m))
            for name in names:
                run("Connection: close", "1k.bin c=50", servers[name], "/1k.bin", 50,
                    headers=("Connection: close",))
        if "burst" in only:
            for name in ("engine", "nginx"):
                log("  burst %s" % servers[name].name)
                bursts[servers[name].name] = burst(burst_exe, servers[name])
    finally:
        for s in servers.values():
            s.stop()

    if "machine" in only:
        machine = os.path.join(os.path.dirname(os.path.abspath(__file__)), "machine_api.sh")
        inst = os.path.join(args.build, "inst", "bin", "rlv26")
        if os.path.exists(machine) and os.path.exists(inst):
            out = subprocess.run(["bash", machine, args.build, str(args.seconds), str(args.rounds)],
                                 capture_output=True, text=True, timeout=600).stdout
            for line in out.splitlines():
                m = re.match(r"^(\S+) rps ([\d.]+) errors (\d+) non2xx (\d+)$", line)
                if m:
                    results.append(("machine API about", "c=50", m.group(1),
                                    {"rps": float(m.group(2)), "mbps": 0.0, "errors": int(m.group(3)),
                                     "non2xx": int(m.group(4)), "p50": 0.0, "p99": 0.0}))
        else:
            log("machine API section skipped: no rlv26 build")

    # The report.
    lines = ["# Benchmark report", "",
             "Machine: %d cores (%s), servers on cores %s, wrk on %s; %d rounds of %d s, medians; "
             "load average %.1f when the run started (other work on the machine shows in the figures)." % (
                 os.cpu_count(), cpu_model(), SERVER_CPUS, WRK_CPUS, args.rounds, args.seconds, load_at_start),
             "", "| section | case | server | requests/s | MB/s | p50 ms | p99 ms | errors | non-2xx | ours / this |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    ratios = []
    by_case = {}
    for section, case, name, m in results:
        by_case.setdefault((section, case), {})[name] = m
    for section, case, name, m in results:
        ours = by_case[(section, case)].get("engine") or by_case[(section, case)].get("rlv26")
        ratio = ""
        if ours and name not in ("engine", "rlv26") and m["rps"] > 0:
            r = ours["rps"] / m["rps"]
            ratio = "%.2f" % r
            ratios.append(("%s %s vs %s" % (SHORT_SECTION.get(section, section), case,
                                            SHORT_PEER.get(name, name)), r))
        # Latency comes from the probe, which keeps connections open: none for close.
        latency = ("%.3f | %.3f" % (m["p50"] / 1000, m["p99"] / 1000)) if m["p50"] > 0 else "- | -"
        lines.append("| %s | %s | %s | %.0f | %.1f | %s | %d | %d | %s |" % (
            section, case, name, m["rps"], m["mbps"], latency, m["errors"], m["non2xx"], ratio))
    if memory:
        lines += ["", "| server | resident bytes per idle keep-alive connection |", "|---|---|"]
        for name, per in memory.items():
            lines.append("| %s | %.0f |" % (name, per))
    if bursts:
        lines += ["", "%d clients connect at once, %d rounds; a new client connects every few ms meanwhile "
                  "and waits for its first reply:" % (BURST_CLIENTS, BURST_ROUNDS), "",
                  "| server | burst answered in s | probes | p50 ms | p99 ms | longest ms | clients without reply |",
                  "|---|---|---|---|---|---|---|"]
        for name, b in bursts.items():
            if b is None:
                lines.append("| %s | failed to run | | | | | |" % name)
                continue
            lines.append("| %s | %.3f | %d | %.2f | %.2f | %.2f | %d |" % (
                name, b["seconds"], b["probes"], b["p50"] / 1000, b["p99"] / 1000, b["max"] / 1000, b["failed"]))
        ours, peer = bursts.get("engine"), bursts.get("nginx-sendfile-off")
        if ours and peer and ours["p99"] > 0:
            # Plotted as peer / ours, so that above 1 means better here too.
            ratios.append(("burst p99 wait (nginx / ours)", peer["p99"] / ours["p99"]))
    lines += [""] + targets(by_case, memory, results, bursts)
    png = chart(ratios, args.out) if ratios else None
    if png:
        lines += ["", "![ratios](ratios.png)"]
    report = "\n".join(lines) + "\n"
    with open(os.path.join(args.out, "report.md"), "w") as f:
        f.write(report)
    print(report)
    shutil.rmtree(work, ignore_errors=True)


SHORT_PEER = {"nginx-sendfile-off": "nginx", "nginx-sendfile-on": "nginx+sendfile"}
SHORT_SECTION = {"small reply": "small", "static file": "file", "Connection: close": "close",
                 "machine API about": "about"}


def targets(by_case, memory, results, bursts):
    """The issue's targets, each with its measured figure and whether it is met."""
    def rps(section, case, name):
        m = by_case.get((section, case), {}).get(name)
        return m["rps"] if m else None

    rows = []

    def check(text, value, limit, fmt="%.2f", at_most=False):
        if value is None:
            rows.append("| %s | not measured | |" % text)
            return
        met = value <= limit if at_most else value >= limit
        rows.append("| %s | %s | %s |" % (text, fmt % value, "met" if met else "NOT met"))

    def ratio(a, b):
        return a / b if a and b else None

    peer = "nginx-sendfile-off"
    peer_sendfile = "nginx-sendfile-on"
    for c in (50, 500, 2000):
        check("small c=%d: engine / nginx >= 1" % c, ratio(rps("small reply", "c=%d" % c, "engine"),
                                                           rps("small reply", "c=%d" % c, peer)), 1.0)
    check("small: engine c=2000 / engine c=50 >= 0.8", ratio(rps("small reply", "c=2000", "engine"),
                                                             rps("small reply", "c=50", "engine")), 0.8)
    check("1 KiB file: engine / nginx sendfile off >= 0.9", ratio(rps("static file", "1k.bin", "engine"),
                                                                  rps("static file", "1k.bin", peer)), 0.9)
    for size, case in (("64 KiB", "64k.bin"), ("1 MiB", "1m.bin")):
        check("%s file: engine / nginx sendfile on >= 0.8" % size,
              ratio(rps("static file", case, "engine"), rps("static file", case, peer_sendfile)), 0.8)
    check("Connection: close: engine / nginx >= 1", ratio(rps("Connection: close", "1k.bin c=50", "engine"),
                                                          rps("Connection: close", "1k.bin c=50", peer)), 1.0)
    base = rps("Connection: close", "1k.bin c=50", "engine-base")
    if base:
        check("Connection: close: engine / engine of the base build >= 1",
              ratio(rps("Connection: close", "1k.bin c=50", "engine"), base), 1.0)
    check("machine API about: rlv26 / nginx >= 0.8", ratio(rps("machine API about", "c=50", "rlv26"),
                                                           rps("machine API about", "c=50", "nginx")), 0.8)
    check("bytes per idle connection <= 2048", memory.get("engine"), 2048, "%.0f", at_most=True)
    ours, theirs = bursts.get("engine"), bursts.get(peer)
    check("burst of %d connects: engine p99 wait / nginx p99 wait <= 1" % BURST_CLIENTS,
          ratio(ours["p99"], theirs["p99"]) if ours and theirs else None, 1.0, at_most=True)
    faults = sum(m["errors"] + m["non2xx"] for _, _, _, m in results)
    faults += sum(int(b["failed"]) for b in bursts.values() if b)
    check("socket errors, non-2xx replies and burst clients without reply, all runs",
          faults if results or bursts else None, 0, "%d", at_most=True)
    return ["| target | measured | |", "|---|---|---|"] + rows


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown cpu"


if __name__ == "__main__":
    main()
