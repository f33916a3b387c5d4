"""Shared by bench/http/run and bench/footprint/run: a Ferrix working directory
with a seeded store, the release server, nginx, wrk and the figures they print."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
EMAIL = "bench-admin@ferrix.test"
PASSWORD = "Bench!Adm1n#Pass"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def build_release():
    subprocess.run([os.path.join(REPO, "scripts/build"), "release"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(REPO, "build", "ferrix")


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            m = re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M)
            return int(m.group(1)) if m else 0
    except OSError:
        return 0


def wait_listening(port, proc, timeout=20.0, poll=0.0005):
    """Returns the monotonic time at which a TCP connect to the port first succeeded."""
    deadline = time.monotonic() + timeout
    while True:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return time.monotonic()
        except OSError:
            if time.monotonic() > deadline:
                raise RuntimeError(f"nothing listens on {port}")
            time.sleep(poll)


class Ferrix:
    """The server in its own working directory (kept across restarts)."""

    def __init__(self, binary, workdir=None, cpus=None):
        self.binary = binary
        self.dir = workdir or tempfile.mkdtemp(prefix="ferrix-bench-")
        self.cpus = cpus
        self.proc = None
        self.port = None
        os.makedirs(os.path.join(self.dir, "data", "ferrix"), exist_ok=True)
        static = os.path.join(self.dir, "static")
        if not os.path.exists(static):
            os.symlink(os.path.join(REPO, "static"), static)

    @property
    def db(self):
        return os.path.join(self.dir, "data", "ferrix", "ferrix.db")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self, config=None):
        """Starts the server (config: further keys of config.json); returns
        seconds from exec to the first accepted connection."""
        self.port = free_port()
        with open(os.path.join(self.dir, "data", "ferrix", "config.json"), "w") as f:
            json.dump({"server_address": f"127.0.0.1:{self.port}", "jwt_secret": "bench-secret",
                       "base_url": f"http://127.0.0.1:{self.port}", **(config or {})}, f)
        env = dict(os.environ, FERRIX_ADMIN_EMAIL=EMAIL, FERRIX_ADMIN_PASSWORD=PASSWORD)
        env.pop("AWS_CA_BUNDLE", None)
        cmd = [self.binary]
        if self.cpus:
            cmd = ["taskset", "-c", self.cpus] + cmd
        out = open(os.path.join(self.dir, "stdout.log"), "ab")
        err = open(os.path.join(self.dir, "stderr.log"), "ab")
        t0 = time.monotonic()
        self.proc = subprocess.Popen(cmd, cwd=self.dir, env=env, stdout=out, stderr=err)
        t1 = wait_listening(self.port, self.proc)
        return t1 - t0

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def remove(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def pid(self):
        return self.proc.pid

    def sign_in(self):
        """The browser cookie and the bearer token of the administrator."""
        body = urllib.parse.urlencode({"email": EMAIL, "password": PASSWORD}).encode()

        class NoRedirect(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, *args, **kwargs):
                return None

        opener = urllib.request.build_opener(NoRedirect)
        try:
            opener.open(urllib.request.Request(self.url + "/login", data=body))
            raise RuntimeError("sign-in did not redirect")
        except urllib.error.HTTPError as e:
            if e.code != 302:
                raise
            cookie = next(v.split(";")[0] for k, v in e.headers.items()
                          if k.lower() == "set-cookie" and v.startswith("jwt_token="))
        req = urllib.request.Request(self.url + "/api/login",
                                     data=json.dumps({"email": EMAIL, "password": PASSWORD}).encode(),
                                     headers={"Content-Type": "application/json"})
        token = json.load(urllib.request.urlopen(req))["token"]
        return cookie, token

    def fetch(self, path, headers):
        req = urllib.request.Request(self.url + path, headers=headers)
        with urllib.request.urlopen(req) as r:
            return r.status, r.headers.get("Content-Type"), r.read()


def seed(db, runs, configs):
    """Fills the store: `configs` configurations with one job each, owned by the
    administrator, and `runs` runs spread over them, one every 30 s up to now."""
    sql = f"""
BEGIN;
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < {configs})
INSERT INTO transfer_configs (name, source_type, source_path, source_port, destination_type,
                              destination_path, dest_host, dest_port, dest_user, file_pattern,
                              output_pattern, created_by, created_at, updated_at)
SELECT 'Config ' || i || ' nightly export', 'local', '/data/in/' || i, 22, 'sftp',
       '/upload/' || i, 'files.example.test', 22, 'transfer', '*.csv',
       '${{filename}}_${{date:20060102}}${{ext}}', 1,
       '2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00' FROM c;
INSERT INTO jobs (name, config_id, schedule, enabled, created_by, created_at, updated_at)
SELECT 'Job ' || id, id, '0 0 3 1 1 *', 1, 1, created_at, updated_at FROM transfer_configs;
WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < {runs})
INSERT INTO job_histories (job_id, start_time, end_time, status, bytes_transferred,
                           files_transferred, error_message)
SELECT 1 + i % {configs},
       strftime('%Y-%m-%d %H:%M:%S+00:00', 'now', '-' || (i * 30) || ' seconds'),
       strftime('%Y-%m-%d %H:%M:%S+00:00', 'now', '-' || (i * 30 - 12) || ' seconds'),
       CASE WHEN i % 20 = 0 THEN 'failed' WHEN i % 53 = 0 THEN 'completed_with_errors'
            ELSE 'completed' END,
       0, i % 7,
       CASE WHEN i % 20 = 0 THEN 'Size Check Error: exit status 1' ELSE '' END FROM r;
COMMIT;
"""
    subprocess.run(["sqlite3", db], input=sql, text=True, check=True)


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def _ms(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    return float(m.group(1)) * UNITS[m.group(2)]


def wrk(url, connections, seconds, headers=(), cpus=None):
    """Runs wrk with --latency; returns requests/s, p50 and p99 in ms, errors."""
    threads = min(connections, 4)
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--timeout", "10s",
           "--latency"]
    for h in headers:
        cmd += ["-H", h]
    cmd.append(url)
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"wrk failed ({done.returncode}) on {url}:\n{done.stdout}{done.stderr}")
    out = done.stdout
    lat = dict(re.findall(r"^\s+(\d+)%\s+(\S+)\s*$", out, re.M))
    errors = 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(x) for x in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m.group(1))
    return {
        "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
        "p50": _ms(lat["50"]) if "50" in lat else float("nan"),
        "p99": _ms(lat["99"]) if "99" in lat else float("nan"),
        "errors": errors,
        "raw": out,
    }


class Nginx:
    """nginx on loopback serving fixed files at given paths with given types.
    Every path is checked to answer 200 with exactly the given bytes before
    any figure is taken."""

    def __init__(self, files, workers, cpus=None):
        self.dir = tempfile.mkdtemp(prefix="ferrix-bench-nginx-")
        # nginx's workers run as another account when the master is root: the
        # files and every folder above them must be readable by it, or each
        # request gets a short 403 page.
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        root = os.path.join(self.dir, "root")
        os.makedirs(root)
        os.chmod(root, 0o755)
        locations = []
        for i, (path, (ctype, body)) in enumerate(sorted(files.items())):
            name = f"f{i}"
            with open(os.path.join(root, name), "wb") as f:
                f.write(body)
            os.chmod(os.path.join(root, name), 0o644)
            locations.append(f"    location = {path} {{ default_type \"{ctype}\"; "
                             f"alias {root}/{name}; }}")
        conf = f"""
daemon off;
master_process on;
worker_processes {workers};
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 4096; }}
http {{
  types {{ }}
  access_log {self.dir}/access.log;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_body_temp_path {self.dir}/body;
  proxy_temp_path {self.dir}/proxy;
  fastcgi_temp_path {self.dir}/fastcgi;
  uwsgi_temp_path {self.dir}/uwsgi;
  scgi_temp_path {self.dir}/scgi;
  server {{
    listen 127.0.0.1:{self.port};
{chr(10).join(locations)}
  }}
}}
"""
        self.conf = os.path.join(self.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        cmd = ["nginx", "-c", self.conf, "-p", self.dir, "-e", os.path.join(self.dir, "error.log")]
        if cpus:
            cmd = ["taskset", "-c", cpus] + cmd
        self.proc = subprocess.Popen(cmd, stderr=subprocess.DEVNULL)
        wait_listening(self.port, self.proc)
        for path, (ctype, body) in files.items():
            try:
                with urllib.request.urlopen(self.url + path) as r:
                    status, got = r.status, r.read()
            except urllib.error.HTTPError as e:
                status, got = e.code, e.read()
            if status != 200 or got != body:
                self.stop()
                raise RuntimeError(f"nginx reference {path}: status {status}, {len(got)} bytes "
                                   f"instead of 200 with the {len(body)} bytes Ferrix sent")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def machine():
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        m = re.search(r"^model name\s*:\s*(.*)$", f.read(), re.M)
        if m:
            cpu = m.group(1).strip()
    with open("/proc/meminfo") as f:
        mem = int(re.search(r"MemTotal:\s+(\d+)", f.read()).group(1)) / 1024 / 1024
    load = open("/proc/loadavg").read().split()[:3]
    return f"{os.cpu_count()} CPUs ({cpu}), {mem:.1f} GiB RAM, load average {' '.join(load)}"
