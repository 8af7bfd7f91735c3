#!/usr/bin/env python3
"""Installs the Debian package into a Debian root as a gateway meets it, runs it there and checks what it does.

  tests/package/scenario.py --root DIR --deb FILE [--arch amd64|armhf] [--started EPOCH]

scripts/test-package.sh makes the root and the package, then runs this. The root is used through an overlay in a
temporary directory, so it stays clean. amd64: a systemd booted in a container (systemd-nspawn) that shares the
host's network; the cloud API receiver (tools/api-receiver.py), the PLC simulator (tools/plc-sim.js) and the node
exporter listen on the host's loopback, on free ports. armhf: the package is installed with chroot and its binary
runs under qemu (binfmt_misc must be enabled). Every command inside the root goes through Scenario.ctr.

Prints "ok - <check>" or "FAIL - <check>: <what was seen>" for each check and "<n> passed, <m> failed" last.
Exit status 0 when every check passed, 1 otherwise or when a step the checks rely on failed. Needs root.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE = "korvi-pumping-logger"
UNIT = "korvi-pumping-logger.service"
STATE = "/var/lib/korvi-pumping-logger"
BUFFER = STATE + "/storage/bufferdb"
SETTINGS_DIR = "/etc/korvi-gateway"
SETTINGS = SETTINGS_DIR + "/korvi-pumping-logger-config.yaml"
NODE_MAP = SETTINGS_DIR + "/pumping-logger-nodes.yaml"
ENV_FILE = "/etc/default/korvi-pumping-logger"
LOG_DIR = "/var/log/korvi-pumping-logger"
RUNTIME_DIR = "/run/korvi-pumping-logger"
METRICS_FILE = RUNTIME_DIR + "/korvi_pumping_logger.prom"
# The node exporter that fleets run reads this directory; the package links the metrics file into it.
TEXTFILE_DIR = "/var/lib/prometheus/node-exporter"
METRICS_LINK = TEXTFILE_DIR + "/korvi_pumping_logger.prom"
POINT = "gw-test/values point:"  # a line of the receiver's for each point it accepted
SHUTDOWN = "Recieved terminate, graceful shutdown interrupt"
# The buffer is korvi's: the test looks into it as korvi, as root never should (a link there would lead root anywhere).
AS_KORVI = ["setpriv", "--reuid=korvi", "--regid=korvi", "--clear-groups", "--"]
AS_KORVI_SH = " ".join(AS_KORVI)
# A file of root's that korvi's links lead to: nothing may write through them.
VICTIM_SH = "printf 'root secret\\n' >/var/tmp/korvi-victim && chmod 0600 /var/tmp/korvi-victim"
CLEAN_ENV = ["env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "DEBIAN_FRONTEND=noninteractive"]


class Unmet(Exception):
    """A check's condition that does not hold; the text says what was seen instead."""


class Abort(Exception):
    """A step that the checks after it rely on failed: the scenario ends here."""


def need(condition, why):
    if not condition:
        raise Unmet(why)


class Result:
    """What a command did: its exit status, its output and its error output."""

    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err

    @property
    def ok(self):
        return self.status == 0

    @property
    def text(self):  # the output without its final newlines, as a shell's $(...) gives it
        return self.out.rstrip("\n")

    @property
    def both(self):
        return self.out + self.err

    def __repr__(self):
        shown = self.both.strip()
        shown = shown if len(shown) <= 300 else "..." + shown[-300:]
        return f"exit {self.status}" + (f": {shown}" if shown else "")


def must(result, what):
    if not result.ok:
        raise Abort(f"{what}: {result!r}")
    return result


def number(value):
    """The number a value starts with, read as awk reads it (0 when it starts with none)."""
    m = re.match(r"\s*([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)", value)
    return float(m.group(1)) if m else 0.0


def at_least(what, value, bound):
    need(value != "" and bound != "" and number(value) >= number(bound), f"{what} is {value!r}, below {bound!r}")


def figure(metrics, name):
    """The value of a figure (its name with its labels) in what the node exporter showed."""
    return "\n".join(f[1] for f in map(str.split, metrics.splitlines()) if len(f) > 1 and f[0] == name)


def integer(value):
    return int(value) if re.fullmatch(r"\s*-?\d+\s*", value) else None


def lines_matching(pattern, text):
    return [line for line in text.splitlines() if re.search(pattern, line)]


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def within(seconds, condition):
    """Tries condition() every half second until it holds or the seconds have passed: None, or why it did not hold."""
    end = time.time() + seconds
    while True:
        try:
            condition()
            return None
        except Unmet as e:
            if time.time() >= end:
                return str(e) or "not met"
        time.sleep(0.5)


def host(*argv):
    """Runs argv on the host."""
    p = subprocess.run(argv, capture_output=True, stdin=subprocess.DEVNULL)
    return Result(p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Scenario:
    def __init__(self, args):
        self.arch, self.root, self.deb, self.started = args.arch, args.root, args.deb, args.started
        self.work = tempfile.mkdtemp(prefix="korvi-test-package.", dir="/var/tmp")
        self.merged = self.work + "/root"
        self.enter = None  # the command that runs another inside the root
        self.passed = self.failed = 0
        self.nspawn = self.receiver_process = self.plc = None
        self.receiver_port = 0
        self.metrics_port = None
        self.metrics_error = self.scrape = ""
        self.plc_port = self.service_start = self.rss = self.exposure = ""
        self.aborted = False
        self.logs = {}  # what dpkg, apt and the control tool said, shown when a check failed

    # --- running and checking -------------------------------------------------------------------------------

    def ctr(self, *argv):
        """Runs argv inside the root as root with a clean environment; a failing command is a Result, not an error."""
        assert self.enter, "the root is not up"
        return host(*self.enter, *CLEAN_ENV, *argv)

    def check(self, what, condition, wait=0):
        """Counts one check: condition() holds, at once or within wait seconds."""
        why = within(wait, condition)
        if why is None:
            self.passed += 1
            print(f"ok - {what}")
        else:
            self.failed += 1
            print(f"FAIL - {what}: {why}")

    def log(self, name, result, append=False):
        self.logs[name] = (self.logs.get(name, "") if append else "") + result.both

    def path(self, inside):  # a path of the root as the host sees it
        return self.merged + inside

    # --- the root -------------------------------------------------------------------------------------------

    def overlay(self):
        """An overlay of the root: what the test changes goes to the work directory."""
        for d in ("upper", "ovl", "root"):
            os.makedirs(f"{self.work}/{d}", exist_ok=True)
        must(host("mount", "-t", "overlay", "overlay", "-o",
                  f"lowerdir={self.root},upperdir={self.work}/upper,workdir={self.work}/ovl", self.merged),
             "mounting the overlay")

    def boot(self):
        """Boots the root's systemd in a container and enters through its init."""
        env = dict(os.environ, SYSTEMD_NSPAWN_UNIFIED_HIERARCHY="1")
        with open(self.work + "/console.log", "wb") as console:
            self.nspawn = subprocess.Popen(
                ["systemd-nspawn", "-D", self.merged, "-b", "--register=no", "--keep-unit", "--console=read-only",
                 f"--machine=korvi-test-{os.getpid()}"],
                stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT, env=env)

        def init_started():
            r = host("pgrep", "-P", str(self.nspawn.pid), "-x", "systemd")
            need(r.ok, "no systemd under systemd-nspawn")
            self.enter = ["nsenter", "-t", r.text.splitlines()[0], "-a"]

        if within(60, init_started) is not None:
            print(read(self.work + "/console.log"))
            raise Abort("the container did not boot")

        def system_running():
            need(re.fullmatch(r"running|degraded", self.ctr("systemctl", "is-system-running").text), "starting")

        within(120, system_running)
        print(f"test-package: container up after {int(time.time()) - self.started} s")

    def chroot(self):
        """Enters the root with chroot, with /proc and /dev as the host's."""
        must(host("mount", "-t", "proc", "proc", self.path("/proc")), "mounting /proc")
        for d in ("/dev", "/dev/pts"):
            must(host("mount", "--bind", d, self.path(d)), f"mounting {d}")
        self.enter = ["chroot", self.merged]

    def cleanup(self):
        if self.nspawn:
            self.nspawn.terminate()  # nspawn powers the container off
            try:
                self.nspawn.wait(30)
            except subprocess.TimeoutExpired:
                self.nspawn.kill()
                self.nspawn.wait()
        for p in (self.receiver_process, self.plc):
            if p:
                p.terminate()
                p.wait()
        for m in ("/proc", "/dev/pts", "/dev", ""):
            if os.path.ismount(self.path(m)):
                host("umount", "-l", self.path(m))
        shutil.rmtree(self.work, ignore_errors=True)

    # --- the peers on the host ------------------------------------------------------------------------------

    def receiver(self, status):
        """(Re)starts the cloud API receiver answering status (200, or 503 to refuse points), on one port."""
        if self.receiver_process:
            self.receiver_process.terminate()
            self.receiver_process.wait()
        port_file = self.work + "/receiver.port"
        if os.path.exists(port_file):
            os.remove(port_file)
        with open(self.work + "/receiver.out", "ab") as out:
            self.receiver_process = subprocess.Popen(
                [sys.executable, REPO + "/tools/api-receiver.py", "--port", str(self.receiver_port),
                 "--port-file", port_file, "--status", str(status)], stdout=out, stderr=subprocess.STDOUT)
        if within(20, lambda: need(read(port_file).strip(), "no port file")) is not None:
            raise Abort("the cloud API receiver did not start")
        self.receiver_port = int(read(port_file))

    def received(self, pattern=re.escape(POINT)):
        return len(lines_matching(pattern, read(self.work + "/receiver.out")))

    def start_plc(self):
        """The PLC simulator with TLS and a pumping event every 10 s; returns its port."""
        with open(self.work + "/plc.out", "wb") as out:
            self.plc = subprocess.Popen(["node", REPO + "/tools/plc-sim.js", "--port", "0", "--simulate", "10",
                                         "--pki", self.work + "/plc-pki"], stdout=out, stderr=subprocess.DEVNULL)
        listening = r"^plc-sim listening on opc\.tcp://[^:]*:([0-9]*)"
        if within(60, lambda: need(lines_matching(listening, read(self.work + "/plc.out")), "not listening")) is not None:
            raise Abort("the PLC simulator did not start")
        return re.search(listening, read(self.work + "/plc.out"), re.M).group(1)

    def install_node_exporter(self):
        write(self.path("/etc/default/prometheus-node-exporter"),
              f'ARGS="--web.listen-address=127.0.0.1:{self.metrics_port} --collector.disable-defaults'
              f' --collector.textfile --collector.textfile.directory={TEXTFILE_DIR}"\n')
        self.log("node-exporter", self.ctr("apt-get", "install", "-y", "-qq", "-o", "Dpkg::Options::=--force-confold",
                                           "prometheus-node-exporter", "acl"), append=True)

    def metrics(self):
        """What the node exporter shows, or None when it does not answer."""
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics_port}/metrics", timeout=10) as r:
                return r.read().decode()
        except OSError as e:
            self.metrics_error = str(e)
            return None

    # --- the package ----------------------------------------------------------------------------------------

    def install_package(self):
        """Installs the package as an operator does."""
        shutil.copy(self.deb, self.path("/var/tmp/package.deb"))
        must(self.ctr("apt-get", "update", "-qq"), "apt-get update")
        self.log("dpkg", self.ctr("dpkg", "-i", "/var/tmp/package.deb"))
        self.log("dpkg", self.ctr("apt-get", "-f", "install", "-y", "-qq"), append=True)

    def installed(self):
        status = self.ctr("dpkg-query", "-W", "-f=${Status}", PACKAGE).out
        need("install ok installed" in status, f"dpkg-query says {status!r}")

    def not_installed(self):
        need(within(0, self.installed) is not None, "still installed")

    def version(self):
        return self.ctr("dpkg-query", "-W", "-f=${Version}", PACKAGE).text

    def ctl_shows_version(self):
        """One version: the package's is the one the control tool shows."""
        shown, want = self.ctr(PACKAGE + "-ctl", "--version").text, f"{PACKAGE}-ctl {self.version()}"
        need(shown == want, f"it shows {shown!r}, not {want!r}")

    def mode_is(self, path, want):
        got = self.ctr("stat", "-c", "%U:%G %a", path).text
        return lambda: need(got == want, f"{path} is {got!r}")

    def owned_by_korvi(self, path):
        got = self.ctr("stat", "-c", "%U", path).text
        return lambda: need(got == "korvi", f"{path} is {got!r}'s")

    def show(self, prop):
        return self.ctr("systemctl", "show", "-P", prop, UNIT).text

    def main_pid(self):
        return must(self.ctr("systemctl", "show", "-P", "MainPID", UNIT), "systemctl show MainPID").text

    def status(self):
        return self.ctr("systemctl", "status", UNIT).out

    def status_has(self, pattern):
        status = self.status()
        need(re.search(pattern, status), "; ".join(lines_matching("Active:|Status:", status)) or status)

    def journal(self, *options):
        return self.ctr("journalctl", "-u", UNIT, "--no-pager", *options).out

    def restarted_since(self, pid):
        """Started again under another process id and active."""
        def condition():
            now, state = self.show("MainPID"), self.show("ActiveState")
            need(now not in ("0", pid) and state == "active", f"MainPID {now}, {state}")
        return condition

    def buffered(self):
        """The number of points in the buffer, "" when it cannot be read."""
        stat = self.ctr(*AS_KORVI, "mdb_stat", BUFFER).out
        m = re.search(r"^ *Entries: *(.*)$", stat, re.M)
        return m.group(1) if m else ""

    def buffered_at_least(self, n):
        def condition():
            got = self.buffered()
            need(integer(got) is not None and int(got) >= n, f"{got or 'no'} points buffered")
        return condition

    def buffered_times(self):
        """The times of the buffered points, each as the text "time":"..." of the point."""
        return set(re.findall(r'"time":"[^"]*"', self.ctr(*AS_KORVI, "mdb_dump", "-p", BUFFER).out))

    def metrics_linked(self):
        """The link that root made in the node exporter's directory, which korvi cannot write."""
        kind = self.ctr("stat", "-c", "%U %F", METRICS_LINK).text
        target = self.ctr("readlink", METRICS_LINK).text
        need(kind == "root symbolic link" and target == METRICS_FILE, f"{METRICS_LINK} is {kind!r} to {target!r}")

    def korvi_cannot_write_textfile_dir(self):
        need(self.ctr("test", "-d", TEXTFILE_DIR).ok, f"no directory {TEXTFILE_DIR}")
        need(not self.ctr(*AS_KORVI, "test", "-w", TEXTFILE_DIR).ok, f"korvi can write to {TEXTFILE_DIR}")

    def scraped(self):
        """The node exporter reads the metrics file without a scrape error; keeps what it showed."""
        self.scrape = self.metrics() or ""
        need(self.scrape, f"the node exporter does not answer: {self.metrics_error}")
        need("node_textfile_scrape_error 0" in self.scrape.splitlines(), "a scrape error")
        need(lines_matching(r"^korvi_pumping_logger_last_delivery_timestamp_seconds ", self.scrape),
             "no korvi_pumping_logger_last_delivery_timestamp_seconds")

    def victim_untouched(self):
        """The file of root's that korvi's links lead to holds what root wrote."""
        victim = self.ctr("cat", "/var/tmp/korvi-victim").text
        need(victim == "root secret", f"the file of root's holds {victim!r}")

    def dump_logs(self):
        print("--- dpkg")
        for name in ("dpkg", "purge", "trigger-links", "purge-links"):
            print(self.logs.get(name, ""), end="")
        print("--- ctl status over a link")
        print(self.logs.get("ctl-link", ""), end="")
        print("--- journal")
        print("\n".join(self.journal("-o", "cat").splitlines()[-150:]))
        print("--- receiver")
        print("\n".join(read(self.work + "/receiver.out").splitlines()[-30:]))
        print("--- node exporter")
        print(self.logs.get("node-exporter", ""), end="")
        shown = self.metrics()
        print("\n".join(lines_matching(r"^(node_textfile|korvi)|Error", shown)[:40]) if shown else self.metrics_error)
        print("\n".join(self.ctr("systemctl", "status", "--no-pager", "prometheus-node-exporter").both.splitlines()[:12]))
        print(self.ctr("sh", "-c", f"ls -la {TEXTFILE_DIR}; getfacl {TEXTFILE_DIR}").both, end="")
        print("\n".join(lines_matching("(?i)metrics", self.journal("-o", "cat"))[:5]))

    # --- the scenarios --------------------------------------------------------------------------------------

    def run(self):
        lintian = host("lintian", "--pedantic", self.deb)
        self.check(f"lintian finds no error or warning in {os.path.basename(self.deb)}",
                   lambda: need(not lines_matching(r"^[EW]:", lintian.both), "\n" + lintian.both))
        self.overlay()
        if self.arch == "armhf":
            self.armhf()
            print(f"test-package (armhf) took {int(time.time()) - self.started} s")
        else:
            self.amd64()

    def armhf(self):
        """Installs into the armhf root and runs the binary under emulation."""
        self.chroot()
        self.install_package()
        self.check("the armhf package installs and its dependencies resolve from Debian armhf", self.installed)
        wants = self.path(f"/etc/systemd/system/multi-user.target.wants/{UNIT}")
        self.check("the unit is enabled", lambda: need(os.path.islink(wants), f"no link {wants}"))
        kind = host("file", "-L", self.path("/usr/bin/korvi-pumping-logger")).text
        self.check("the binary is 32-bit ARM", lambda: need("ARM, EABI5" in kind, kind))
        self.check("korvi-pumping-logger-ctl --version shows the package's version", self.ctl_shows_version)
        size = must(self.ctr("dpkg-query", "-W", "-f=${Installed-Size}", PACKAGE), "dpkg-query").text
        binary = host("du", "-sk", self.path("/usr/bin/korvi-pumping-logger")).text.split("\t")[0]
        print(f"installed size of the armhf package: {size} KiB ({binary} KiB binary)")

        self.receiver(200)
        service = self.ctr("sh", "-c", f"cd {STATE} && exec runuser -u korvi -- env TEST_MODE=true"
                           f" KORVI_API_CONNECTION_STRING=http://127.0.0.1:{self.receiver_port}/v1"
                           " KORVI_CLIENT_ID=gw-test KORVI_API_TOKEN=t0ken"
                           " timeout -s INT 10 /usr/bin/korvi-pumping-logger")
        self.check("the service runs 10 s in test mode under emulation and delivers a point",
                   lambda: need(self.received(re.escape("/v1/livedata/" + POINT)) >= 1, "no point arrived"))
        self.check("it ended with the shutdown line", lambda: need(SHUTDOWN in service.both, f"not in: {service!r}"))
        if self.failed:
            print(self.logs.get("dpkg", "") + service.both + read(self.work + "/receiver.out"))

    def amd64(self):
        """Under a booted systemd: install, test mode, stops and restarts, a secured PLC, owners and modes, the
        metrics through the node exporter, an upgrade with buffered points, purges, links planted by users."""
        self.boot()
        self.receiver(200)
        self.plc_port = self.start_plc()
        self.metrics_port = free_port()  # the container shares the host's network
        must(self.ctr("apt-get", "update", "-qq"), "apt-get update")
        self.install_node_exporter()
        self.first_install()
        self.test_mode()
        self.stops_and_restarts()
        self.secured_plc()
        self.fleet_metrics()
        self.owners_and_modes()
        self.stopped_and_started()
        self.upgrade()
        self.purge()
        self.exporter_after_package()
        self.purge_over_links()
        print(f"idle RSS {self.rss} KiB; exposure {self.exposure}; test-package took {int(time.time()) - self.started} s")
        if self.failed:
            self.dump_logs()

    def first_install(self):
        """The service starts with the defaults and waits for a PLC on localhost."""
        self.install_package()
        env_line = f"KORVI_PUMPING_LOGGER_METRICS_FILE={METRICS_FILE}"
        self.check("the package's environment file sets the metrics file in the runtime directory",
                   lambda: need(env_line in read(self.path(ENV_FILE)).splitlines(), f"no line {env_line}"))
        self.check("the package installs, its dependencies resolve", self.installed)
        self.check("it links the metrics file into the node exporter's textfile directory", self.metrics_linked)
        self.check("korvi cannot write to the textfile directory", self.korvi_cannot_write_textfile_dir)
        self.check("the environment file is root's alone: root 0600", self.mode_is(ENV_FILE, "root:root 600"))
        self.check("the settings directory is korvi 0750", self.mode_is(SETTINGS_DIR, "korvi:korvi 750"))
        self.check("the working directory is korvi 0700", self.mode_is(STATE, "korvi:korvi 700"))
        self.check("korvi-pumping-logger-ctl --version shows the package's version", self.ctl_shows_version)
        passwd = self.ctr("getent", "passwd", "korvi").text
        self.check("the system user korvi exists without login",
                   lambda: need(passwd.endswith(f":{STATE}:/usr/sbin/nologin"), f"korvi is {passwd!r}"))

        def enabled_and_started():
            need(self.ctr("systemctl", "is-enabled", UNIT).ok, "not enabled")
            state = self.show("ActiveState")
            need(state in ("activating", "active"), state)
        self.check("the unit is enabled and started", enabled_and_started, wait=30)
        waiting = 'Status: "PLC opc.tcp://localhost:4840 not reachable (None)'
        self.check("without a PLC it stays activating and says why in its status",
                   lambda: self.status_has(re.escape(waiting)), wait=30)
        self.check("it wrote the settings file",
                   lambda: need(os.path.isfile(self.path(SETTINGS)), "no settings file"), wait=20)

        def runtime_dir_holds_metrics():
            got = self.ctr("stat", "-c", "%U:%G %a", RUNTIME_DIR).text
            need(got == "korvi:korvi 755", f"{RUNTIME_DIR} is {got!r}")
            need(self.ctr("test", "-f", METRICS_FILE).ok, f"no {METRICS_FILE}")
        self.check("its runtime directory is korvi 0755 and holds the metrics file", runtime_dir_holds_metrics, wait=20)

        # A gateway without a battery-backed clock starts it once the clock is set, where time-wait-sync is enabled.
        def wants_time_sync():
            for prop in ("After", "Wants"):
                need("time-sync.target" in self.show(prop).split(), f"{prop} lacks time-sync.target")
        self.check("the unit wants and starts after time-sync.target", wants_time_sync)

    def test_mode(self):
        """Test mode through the environment file."""
        write(self.path(ENV_FILE), "TEST_MODE=true\n"
                                   f"KORVI_API_CONNECTION_STRING=http://127.0.0.1:{self.receiver_port}/v1\n"
                                   "KORVI_CLIENT_ID=gw-test\nKORVI_API_TOKEN=t0ken\n")
        restart = self.ctr("timeout", "60", "systemctl", "restart", UNIT)
        self.check("restarted in test mode it becomes ready", lambda: need(restart.ok, repr(restart)))
        self.check("test-mode points arrive at the cloud API",
                   lambda: need(self.received() >= 2, f"{self.received()} points"), wait=30)
        status_line = r'Status: "Test mode, no PLC; 0 points buffered; last delivery [0-9:]{8}"'
        self.check("systemctl status shows the status line",
                   lambda: self.status_has(status_line), wait=15)

    def stops_and_restarts(self):
        """Orderly stop and start."""
        def stops_gracefully():
            stop = self.ctr("timeout", "100", "systemctl", "stop", UNIT)
            need(stop.ok, f"systemctl stop: {stop!r}")
            self.status_has(re.escape("Active: inactive (dead)"))
        self.check("systemctl stop ends it gracefully: inactive (dead), not failed", stops_gracefully)
        shutdown_line = rf"^pumping-logger[0-9/]* [0-9:]* {SHUTDOWN}$"
        self.check("its shutdown line is in the journal",
                   lambda: need(lines_matching(shutdown_line, self.journal("-o", "cat")), "not in the journal"))
        start = self.ctr("timeout", "60", "systemctl", "start", UNIT)
        self.check("it starts again", lambda: need(start.ok, repr(start)))

        # Ends that systemd repairs.
        pid = self.main_pid()
        must(self.ctr("sh", "-c", f"kill -9 {pid}"), "kill -9")
        self.check("after kill -9 systemd starts it again", self.restarted_since(pid), wait=30)
        pid = self.main_pid()
        must(self.ctr("sh", "-c", f"kill -STOP {pid}"), "kill -STOP")
        self.check("a hung process (kill -STOP) is ended by the watchdog and started again",
                   self.restarted_since(pid), wait=75)
        self.check("the journal names the watchdog",
                   lambda: need("Watchdog timeout" in self.journal(), "no watchdog timeout in the journal"))
        print("working directory after the watchdog's SIGABRT:")
        print(must(self.ctr("ls", "-la", STATE), "ls").out, end="")

    def secured_plc(self):
        """A secured PLC: trust its certificate, then write the settings file, which ends the service with status 0."""
        trusted = self.path(SETTINGS_DIR + "/pki/trusted")
        os.makedirs(trusted, exist_ok=True)
        shutil.copy(self.work + "/plc-pki/server-pki/own/certs/certificate.pem", trusted + "/plc-sim.pem")
        write(self.path(ENV_FILE), f"KORVI_API_CONNECTION_STRING=http://127.0.0.1:{self.receiver_port}/v1\n"
                                   f"KORVI_PUMPING_LOGGER_METRICS_FILE={METRICS_FILE}\n")
        write(self.path("/var/tmp/settings.yaml"), f"""\
korvi_api_connection_string: http://127.0.0.1:{self.receiver_port}/v1
korvi_client_id: gw-test
korvi_api_token: t0ken
opcua_ip_address: 127.0.0.1
opcua_port: "{self.plc_port}"
opcua_tls_enabled: true
opcua_username: plcuser
opcua_password: plcpass
test_mode: false
debug_mode: false
trace_mode: false
sentry_organisation: ""
""")
        pid = self.main_pid()
        restarts = must(self.ctr("systemctl", "show", "-P", "NRestarts", UNIT), "systemctl show NRestarts").text
        since = int(time.time())
        must(self.ctr("sh", "-c", f"cat /var/tmp/settings.yaml >{SETTINGS}"), "writing the settings file")

        def exits_with_0():
            log = self.ctr("journalctl", "-u", UNIT, "--no-pager", "-o", "cat", f"--since=@{since}")
            need(log.ok, f"journalctl: {log!r}")
            changed = rf'^time=.* msg="Configuration file was changed: {SETTINGS}'
            need(lines_matching(changed, log.out), "no line: Configuration file was changed")
            need("Deactivated successfully" in log.out, "not deactivated successfully")
            need("Failed with result" not in log.out, "failed: " + log.out)
        self.check("writing the settings file makes it exit with status 0", exits_with_0, wait=20)

        def started_again():
            now, pids = integer(self.show("NRestarts")), self.show("MainPID")
            need(now is not None and integer(restarts) is not None and now > int(restarts) and pids != pid,
                 f"NRestarts {now} (was {restarts}), MainPID {pids} (was {pid})")
        self.check("and systemd starts it again", started_again, wait=30)
        self.check("connected to the PLC over Basic256Sha256 it becomes ready",
                   lambda: need(self.show("ActiveState") == "active", self.show("ActiveState")), wait=90)
        connected = f"PLC opc.tcp://127.0.0.1:{self.plc_port} connected (Basic256Sha256); "
        status_text = self.show("StatusText")
        self.check("its status names the PLC and the security",
                   lambda: need(any(s.startswith(connected) for s in status_text.splitlines()), status_text))
        self.check("pumping events of the PLC arrive at the cloud API",
                   lambda: need(self.received(re.escape(POINT) + ".*Pumpstation") >= 1, "none arrived"), wait=40)

    def fleet_metrics(self):
        """The fleet metrics through the real node exporter, after those events."""
        self.check("the node exporter reads the metrics file through the link with node_textfile_scrape_error 0",
                   self.scraped, wait=30)
        journal = self.journal("-o", "cat")
        self.check("the service wrote the metrics file without a warning",
                   lambda: need("Metrics file not written" not in journal, "it warned: Metrics file not written"))
        shown = self.scrape.splitlines()

        def value(name):  # as the last scrape showed it
            return figure(self.scrape, name)

        version = self.version()
        now = int(time.time())
        started = self.service_start = value("korvi_pumping_logger_start_time_seconds")

        def figures_present():
            for line in (f'korvi_pumping_logger_build_info{{version="{version.split("-")[0]}"}} 1',
                         "korvi_pumping_logger_plc_connected 1", "korvi_pumping_logger_broken_buffers 0"):
                need(line in shown, f"no line {line}")
        self.check("it shows the version, the PLC link and no moved-aside buffer", figures_present)
        delivered = value('korvi_pumping_logger_events_total{outcome="delivered"}')

        def counted():
            at_least("delivered events", delivered, "1")
            at_least("accepted requests", value('korvi_pumping_logger_api_requests_total{result="ok"}'), delivered)
            at_least("connects", value("korvi_pumping_logger_plc_connects_total"), "1")
        self.check(f"it counts the delivered events ({delivered}), the accepted API requests and the connect", counted)

        def times_between():
            at_least("the last event", value("korvi_pumping_logger_last_event_timestamp_seconds"), started)
            at_least("the last delivery", value("korvi_pumping_logger_last_delivery_timestamp_seconds"), started)
            at_least("now", str(now), value("korvi_pumping_logger_last_delivery_timestamp_seconds"))
        self.check("its last event and last delivery lie between the start and now", times_between)

        def expiries():
            at_least("the client certificate's expiry",
                     value("korvi_pumping_logger_client_certificate_expiry_timestamp_seconds"), str(now + 300 * 86400))
            at_least("the PLC certificate's expiry",
                     value("korvi_pumping_logger_plc_certificate_expiry_timestamp_seconds"), str(now))
        self.check("it shows both certificates' expiry in the future", expiries)
        time.sleep(3)
        self.rss = (self.ctr("grep", "VmRSS", f"/proc/{self.show('MainPID')}/status").out.split()[1:2] or [""])[0]
        print(f"RSS of the service between events: {self.rss} KiB")

    def owners_and_modes(self):
        """Owners and modes."""
        self.check("settings file korvi 0600", self.mode_is(SETTINGS, "korvi:korvi 600"))
        self.check("client key korvi 0600", self.mode_is(STATE + "/key.pem", "korvi:korvi 600"))
        self.check("client certificate owned by korvi", self.owned_by_korvi(STATE + "/cert.pem"))
        self.check("node map owned by korvi", self.owned_by_korvi(NODE_MAP))
        self.check("log file owned by korvi", self.owned_by_korvi(LOG_DIR + "/korvi-pumping-logger.log"))
        self.check("point buffer korvi 0700", self.mode_is(BUFFER, "korvi:korvi 700"))
        self.check("settings directory korvi 0750", self.mode_is(SETTINGS_DIR, "korvi:korvi 750"))

    def stopped_and_started(self):
        """A stopped service takes its runtime directory along: the link leads nowhere and the node exporter shows
        no figure of it (with a scrape error); started again, the figures are back."""
        def stop_removes_runtime_dir():
            stop = self.ctr("timeout", "100", "systemctl", "stop", UNIT)
            need(stop.ok, f"systemctl stop: {stop!r}")
            need(not self.ctr("test", "-e", RUNTIME_DIR).ok, f"{RUNTIME_DIR} is left")
        self.check("systemctl stop removes the runtime directory with the metrics file", stop_removes_runtime_dir)

        def stopped_unseen():
            metrics = self.metrics()
            need(metrics, f"the node exporter does not answer: {self.metrics_error}")
            need("node_textfile_scrape_error 1" in metrics.splitlines(), "no scrape error")
            need(not lines_matching("^korvi_pumping_logger_", metrics), "it shows korvi_pumping_logger_ figures")
        self.check("while it is stopped the node exporter shows no korvi_pumping_logger_ figure and a scrape error",
                   stopped_unseen)

        def started_seen():
            start = self.ctr("timeout", "90", "systemctl", "start", UNIT)
            need(start.ok, f"systemctl start: {start!r}")
            why = within(30, self.scraped)
            need(why is None, why)
        self.check("started again, its figures are back without a scrape error", started_seen)

        analysis = self.ctr("systemd-analyze", "security", "--no-pager", UNIT).out
        exposure = re.search(r"Overall exposure level for [^:]*: ([0-9.]*)", analysis)
        self.exposure = exposure = exposure.group(1) if exposure else ""
        print(f"systemd-analyze security: exposure {exposure}")
        secure = self.ctr("systemd-analyze", "security", "--threshold=20", "--no-pager", UNIT)
        self.check("systemd-analyze security exposure at most 2.0", lambda: need(secure.ok, f"exposure {exposure}"))

    def upgrade(self):
        """Upgrade over a running service with buffered points."""
        self.receiver(503)
        self.check("points are buffered while the API refuses them", self.buffered_at_least(2), wait=60)

        def buffered_figures_match():
            n = self.buffered()
            metrics = self.metrics() or ""
            shows = figure(metrics, "korvi_pumping_logger_buffered_points")
            need(n != "" and shows == n, f"{n or 'no'} points buffered, the figure {shows!r}")
            at_least("buffered events", figure(metrics, 'korvi_pumping_logger_events_total{outcome="buffered"}'), "1")
            at_least("failed requests", figure(metrics, 'korvi_pumping_logger_api_requests_total{result="failed"}'), "1")
            at_least("the oldest buffered point",
                     figure(metrics, "korvi_pumping_logger_oldest_buffered_point_timestamp_seconds"), self.service_start)
        self.check("the node exporter shows the buffered points, their oldest time and the refused requests",
                   buffered_figures_match, wait=30)

        def ctl_status():
            status = self.ctr(PACKAGE + "-ctl", "status")
            need(status.ok, f"korvi-pumping-logger-ctl status: {status!r}")
            for line in (r"^service: running \(process ",
                         r"^plc: connected \(opc\.tcp://[^,]*, Basic256Sha256\) since ", r"^buffered_points: [1-9]"):
                need(lines_matching(line, status.out), f"no line {line} in: {status.out}")
        self.check("korvi-pumping-logger-ctl status shows the PLC link and the buffered points", ctl_status)
        not_korvis = self.ctr("find", BUFFER, "!", "-user", "korvi").out
        self.check("a root korvi-pumping-logger-ctl status leaves every file of the buffer korvi's",
                   lambda: need(not_korvis == "", f"not korvi's: {not_korvis}"))
        # korvi turns lock.mdb, which LMDB opens for writing even to read, into a link to a file of root's; the
        # service keeps its open lock file (saved under a second name and put back afterwards).
        must(self.ctr("sh", "-c", f"{VICTIM_SH} && ln {BUFFER}/lock.mdb {BUFFER}/lock.mdb.kept &&"
                      f" {AS_KORVI_SH} ln -sfn /var/tmp/korvi-victim {BUFFER}/lock.mdb"),
             "planting a lock.mdb link")
        self.log("ctl-link", self.ctr(PACKAGE + "-ctl", "status"))

        def nothing_through_lock_link():
            self.victim_untouched()
            need("Permission denied" in self.logs["ctl-link"], "it did not say Permission denied")
        self.check("a root korvi-pumping-logger-ctl status writes nothing through a lock.mdb link of korvi's",
                   nothing_through_lock_link)
        must(self.ctr("mv", "-f", f"{BUFFER}/lock.mdb.kept", f"{BUFFER}/lock.mdb"), "putting lock.mdb back")
        times = self.buffered_times()
        if not times:
            raise Abort("no point in the buffer to upgrade over")
        keep = [SETTINGS, NODE_MAP, STATE + "/cert.pem", STATE + "/key.pem", SETTINGS_DIR + "/pki/trusted/plc-sim.pem"]
        kept = must(self.ctr("md5sum", *keep), "md5sum").out
        repack = self.work + "/repack"
        must(host("dpkg-deb", "-R", self.deb, repack), "unpacking the package")
        control = read(repack + "/DEBIAN/control")
        write(repack + "/DEBIAN/control", re.sub(r"^Version: .*", r"\g<0>+upgrade1", control, flags=re.M))
        must(host("dpkg-deb", "--root-owner-group", "-b", repack, self.path("/var/tmp/upgrade.deb")), "repacking")
        # An ACL entry that gave korvi write access to the textfile directory (an operator's, of an older layout):
        # the upgrade removes it. The restart keeps the runtime directory.
        must(self.ctr("setfacl", "-m", "u:korvi:rwx,d:u:korvi:rwx", TEXTFILE_DIR), "setfacl")
        runtime_dir_inode = self.ctr("stat", "-c", "%i", RUNTIME_DIR).text
        pid = self.main_pid()
        self.log("dpkg", self.ctr("dpkg", "-i", "--force-confdef", "--force-confold", "/var/tmp/upgrade.deb"),
                 append=True)
        self.check("the upgrade installs", lambda: need(self.version().endswith("+upgrade1"), self.version()))
        self.check("the upgrade restarts the service", self.restarted_since(pid), wait=90)

        def acl_dropped():
            self.korvi_cannot_write_textfile_dir()
            acl = self.ctr("getfacl", "-c", TEXTFILE_DIR).out
            need("korvi" not in acl, f"the ACL is {acl!r}")
            said = f"korvi-pumping-logger: removed korvi's entry from the ACL of {TEXTFILE_DIR}"
            need(said in self.logs["dpkg"], f"dpkg did not say: {said}")
        self.check("the upgrade removes korvi's ACL entries from the textfile directory and says so", acl_dropped)

        def runtime_dir_kept():
            self.metrics_linked()
            inode = self.ctr("stat", "-c", "%i", RUNTIME_DIR).text
            need(inode == runtime_dir_inode, f"{RUNTIME_DIR} is inode {inode!r}, was {runtime_dir_inode!r}")
        self.check("the upgrade keeps the link, and the restart the runtime directory", runtime_dir_kept)
        now_kept = self.ctr("md5sum", *keep).out
        self.check("settings, node map, certificate, key and trust store are unchanged",
                   lambda: need(now_kept == kept, f"before:\n{kept}after:\n{now_kept}"))
        lost = times - self.buffered_times()
        self.check("the buffered points survived the upgrade", lambda: need(not lost, f"lost {sorted(lost)}"))
        self.receiver(200)

        def resent():
            received = read(self.work + "/receiver.out")
            missing = [t for t in times if t not in received]
            need(not missing, f"not sent: {sorted(missing)}")
        self.check(f"after the restart they are sent again ({len(times)} points)", resent, wait=60)
        self.check("and the buffer empties",
                   lambda: need(self.buffered() == "0", f"{self.buffered() or 'no'} points buffered"), wait=30)

    def purge(self):
        """Purge with points left."""
        self.receiver(503)
        within(60, self.buffered_at_least(1))
        self.log("purge", self.ctr("dpkg", "--purge", PACKAGE))
        left = self.buffered()
        self.check("purge removes the package", self.not_installed)

        def purge_keeps_buffer():
            need((integer(left) or 0) >= 1, f"{left or 'no'} points left")
            said = f"korvi-pumping-logger: the point buffer {BUFFER} still holds {left} undelivered point"
            need(said in self.logs["purge"], f"dpkg did not say: {said}")
        self.check(f"purge keeps the buffer with its {left} points and says so", purge_keeps_buffer)

        def purge_removes_files():
            for p in (SETTINGS, NODE_MAP, STATE + "/key.pem", STATE + "/cert.pem", LOG_DIR):
                need(not os.path.exists(self.path(p)), f"{p} is left")
        self.check("purge removes settings, node map, certificate, key and logs", purge_removes_files)
        active = self.ctr("systemctl", "is-active", "-q", UNIT)
        self.check("the service is gone", lambda: need(not active.ok, "it is active"))

        def link_removed():
            need(not self.ctr("test", "-L", METRICS_LINK).ok, f"{METRICS_LINK} is left")
            need(self.ctr("test", "-d", TEXTFILE_DIR).ok, f"{TEXTFILE_DIR} is gone")
        self.check("purge removes the link from the textfile directory", link_removed)

    def exporter_after_package(self):
        """The node exporter installed after the package: the textfile directory it brings triggers the link."""
        self.log("node-exporter", self.ctr("apt-get", "purge", "-y", "-qq", "prometheus-node-exporter"), append=True)
        self.install_package()

        def installed_without_exporter():
            self.installed()
            need(not self.ctr("test", "-e", TEXTFILE_DIR).ok, f"{TEXTFILE_DIR} exists")
        self.check("installed again over the kept buffer, without a node exporter", installed_without_exporter)
        self.install_node_exporter()
        self.check("the node exporter installed afterwards gets the link", self.metrics_linked)

    def purge_over_links(self):
        """Purge again, over links that korvi planted: lock.mdb to a file of root's (mdb_stat opens it for writing),
        the trust store to a directory of root's (purge removes pki/rejected); and over one that the prometheus
        user, owner of /var/lib/prometheus, put in place of the textfile directory: to a directory of root's."""
        must(self.ctr("systemctl", "stop", UNIT), "systemctl stop")
        must(self.ctr("sh", "-c", "mkdir -p /var/tmp/korvi-victim-dir && setpriv --reuid=prometheus --regid=prometheus"
                      f" --clear-groups -- sh -c 'mv {TEXTFILE_DIR} {TEXTFILE_DIR}.real &&"
                      f" ln -s /var/tmp/korvi-victim-dir {TEXTFILE_DIR}'"), "planting the prometheus user's link")
        must(self.ctr("dpkg-trigger", "--no-await", TEXTFILE_DIR), "dpkg-trigger")
        self.log("trigger-links", self.ctr("dpkg", "--triggers-only", "--pending"))
        victim_dir = self.path("/var/tmp/korvi-victim-dir")

        def no_link_through_link():
            made = os.listdir(victim_dir) if os.path.isdir(victim_dir) else []
            need(not made, f"it made {made}")
            said = f"korvi-pumping-logger: {TEXTFILE_DIR} is not a directory of root"
            need(said in self.logs["trigger-links"], f"dpkg did not say: {said}")
        self.check("the trigger makes no link through the prometheus user's link, and says why", no_link_through_link)
        must(self.ctr("ln", "-s", METRICS_FILE, "/var/tmp/korvi-victim-dir/korvi_pumping_logger.prom"), "ln -s")
        must(self.ctr("sh", "-c", f"{VICTIM_SH} && mkdir -p /var/tmp/korvi-victim-pki/rejected &&"
                      " echo cert >/var/tmp/korvi-victim-pki/rejected/keep.der &&"
                      f" mv {SETTINGS_DIR}/pki {SETTINGS_DIR}/pki.admin &&"
                      f" {AS_KORVI_SH} ln -s /var/tmp/korvi-victim-pki {SETTINGS_DIR}/pki &&"
                      f" {AS_KORVI_SH} ln -sfn /var/tmp/korvi-victim {BUFFER}/lock.mdb"), "planting korvi's links")
        self.log("purge-links", self.ctr("dpkg", "--purge", PACKAGE))
        self.check("purge over planted links removes the package", self.not_installed)

        def buffer_kept_uncounted():
            self.victim_untouched()
            need(self.ctr("test", "-f", BUFFER + "/data.mdb").ok, "the buffer is gone")
            said = f"korvi-pumping-logger: the point buffer {BUFFER} is kept: its points could not be"
            need(said in self.logs["purge-links"], f"dpkg did not say: {said}")
        self.check("purge writes nothing through korvi's lock.mdb link and keeps the buffer it cannot count",
                   buffer_kept_uncounted)
        kept_der = self.path("/var/tmp/korvi-victim-pki/rejected/keep.der")
        self.check("purge removes nothing through korvi's pki link",
                   lambda: need(os.path.isfile(kept_der), "the file behind the link is gone"))
        planted = victim_dir + "/korvi_pumping_logger.prom"
        self.check("purge removes nothing through the prometheus user's link",
                   lambda: need(os.path.islink(planted), "the link behind the link is gone"))



def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", required=True, help="the Debian root of the architecture")
    ap.add_argument("--deb", required=True)
    ap.add_argument("--arch", choices=("amd64", "armhf"), default="amd64")
    ap.add_argument("--started", type=int, default=int(time.time()), help="when the test began (seconds since 1970)")
    args = ap.parse_args()
    args.deb = os.path.realpath(args.deb)
    sys.stdout.reconfigure(line_buffering=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # the container goes down and the overlay away
    s = Scenario(args)
    try:
        s.run()
    except Abort as e:
        s.aborted = True
        print(f"test-package: stopped before the end: {e}")
        if s.enter and args.arch == "amd64":
            s.dump_logs()
    finally:
        s.cleanup()
    print(f"{s.passed} passed, {s.failed} failed")
    return 0 if s.failed == 0 and not s.aborted else 1


if __name__ == "__main__":
    sys.exit(main())
