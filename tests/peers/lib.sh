# Helpers shared by the test-peer scripts (sourced, not run).
# Each peer script takes a state directory, starts one server on a free
# loopback port in its own process group, records its pid in STATE/<kind>.pid,
# waits until it accepts connections and prints KEY=VALUE lines describing it.

set -euo pipefail

PEERS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(cd "$PEERS_DIR/../.." && pwd)

# The S3 backend of the transfer tool fails to start with this set; nothing
# started from here needs it.
unset AWS_CA_BUNDLE

die() {
  echo "peers: $*" >&2
  exit 1
}

# A TCP port on 127.0.0.1 that nothing listens on right now.
free_port() {
  local port
  for _ in $(seq 1 50); do
    # Below the kernel's ephemeral range, so outgoing connections never hold it.
    port=$((12000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  die "no free port found"
}

# A loopback address (127.0.0.0/8) on which nothing listens on PORT: for servers
# that must use their standard port, since the remotes made for them carry none.
free_loopback_host() {
  local port=$1 host
  for _ in $(seq 1 50); do
    host=127.$((1 + RANDOM % 254)).$((RANDOM % 256)).$((1 + RANDOM % 254))
    if ! (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
      echo "$host"
      return 0
    fi
  done
  die "no free loopback address found for port $port"
}

# Random credentials: hexadecimal digits, so that no quoting matters.
random_word() {
  openssl rand -hex "${1:-8}"
}

# wait_listening PID PORT LOG [HOST]: waits up to 20 s for HOST:PORT to accept
# connections while the process lives.
wait_listening() {
  local pid=$1 port=$2 log=$3 host=${4:-127.0.0.1}
  for _ in $(seq 1 200); do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "peers: server exited early; its log:" >&2
      cat "$log" >&2 || true
      return 1
    fi
    if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "peers: server did not listen on $host:$port; its log:" >&2
  cat "$log" >&2 || true
  return 1
}

# start_server NAME LOG CMD...: runs CMD in a new session (so its whole process
# group can be stopped by its pid), output to LOG, pid to STATE/NAME.pid.
start_server() {
  local name=$1 log=$2
  shift 2
  setsid "$@" </dev/null >"$log" 2>&1 &
  local pid=$!
  echo "$pid" >"$STATE/$name.pid"
  # A test that dies without stopping its servers must not leave them behind:
  # the server goes when the process that ran this script (or PEERS_OWNER_PID) ends.
  local owner=${PEERS_OWNER_PID:-$PPID}
  (
    while kill -0 "$owner" 2>/dev/null && kill -0 "$pid" 2>/dev/null; do sleep 1; done
    kill -TERM -- "-$pid" 2>/dev/null || true
  ) </dev/null >/dev/null 2>&1 &
  echo "$pid"
}

# stop_pidfile FILE: stops the process group started by start_server.
stop_pidfile() {
  local file=$1 pid
  pid=$(cat "$file" 2>/dev/null) || return 0
  rm -f "$file"
  [ -n "$pid" ] || return 0
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
}

# init_state KIND DIR: makes DIR/KIND the state directory of this peer.
init_state() {
  local kind=$1 dir=${2:-}
  [ -n "$dir" ] || die "usage: $(basename "$0") STATE_DIR"
  mkdir -p "$dir/$kind"
  STATE=$(cd "$dir" && pwd)
  KIND_DIR=$STATE/$kind
}
