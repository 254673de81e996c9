#!/usr/bin/env bash
# Starts and stops the local test store: FerretDB on its SQLite backend,
# listening on loopback only, with a fresh data folder for every start.
#   scripts/test-store.sh start   [DIR]  start it (state in DIR, default build/test-store)
#   scripts/test-store.sh stop    [DIR]  stop the one started with DIR (its data stays)
#   scripts/test-store.sh restart [DIR]  start it again on its data and port
#   scripts/test-store.sh kill    [DIR]  end it with SIGKILL, as a crash would (data stays)
#   scripts/test-store.sh freeze  [DIR]  stop its process (SIGSTOP): it answers nothing
#   scripts/test-store.sh thaw    [DIR]  let it go on (SIGCONT)
#   scripts/test-store.sh uri     [DIR]  print its connection string
# PREFER_STORE_PORT picks the port (default 27117; restart keeps the port of
# the last start); the debug endpoint with its readiness check and metrics
# listens on the next port. The fault tests use kill, restart, freeze, thaw.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=scripts/common.sh
source "$here/common.sh"

cmd="${1:-}"
dir="${2:-$repo_root/build/test-store}"
port="${PREFER_STORE_PORT:-27117}"
keep_data=0
if [[ "$cmd" == restart ]]; then
  cmd=start
  keep_data=1
  [[ -f "$dir/port" ]] && port="$(cat "$dir/port")"
fi
pid_file="$dir/ferretdb.pid"

# PREFER_STORE_DEBUG_PORT moves the debug endpoint off the next port, when
# that one is taken.
debug_port="${PREFER_STORE_DEBUG_PORT:-$((port + 1))}"

running() { [[ -f "$pid_file" ]] && kill -0 "$(cat "$pid_file")" 2>/dev/null; }

case "$cmd" in
  start)
    if running; then
      echo "test store already running (pid $(cat "$pid_file"))"
      exit 0
    fi
    [[ -x "$FERRETDB_BIN" ]] || { echo "FerretDB is not installed; run scripts/install-deps.sh" >&2; exit 1; }
    [[ $keep_data == 1 ]] || rm -rf "$dir/data"
    mkdir -p "$dir/data"
    echo "$port" >"$dir/port"
    "$FERRETDB_BIN" --handler=sqlite --sqlite-url="file:$dir/data/" \
      --listen-addr="127.0.0.1:$port" --debug-addr="127.0.0.1:$debug_port" \
      --state-dir="$dir" --telemetry=disable --log-level=warn \
      >"$dir/ferretdb.log" 2>&1 &
    echo $! >"$pid_file"
    # The readiness check answers only once the server answers ping.
    for _ in $(seq 1 100); do
      if curl -fsS "http://127.0.0.1:$debug_port/debug/readyz" >/dev/null 2>&1; then
        echo "test store ready on 127.0.0.1:$port"
        exit 0
      fi
      running || break
      sleep 0.2
    done
    echo "test store did not become ready; its log:" >&2
    cat "$dir/ferretdb.log" >&2 || true
    exit 1
    ;;
  stop)
    if running; then
      kill "$(cat "$pid_file")"
      for _ in $(seq 1 50); do running || break; sleep 0.1; done
    fi
    rm -f "$pid_file"
    ;;
  kill)
    if running; then
      kill -KILL "$(cat "$pid_file")"
      for _ in $(seq 1 50); do running || break; sleep 0.1; done
    fi
    rm -f "$pid_file"
    ;;
  freeze|thaw)
    running || { echo "test store is not running" >&2; exit 1; }
    if [[ "$cmd" == freeze ]]; then kill -STOP "$(cat "$pid_file")"; else kill -CONT "$(cat "$pid_file")"; fi
    ;;
  uri)
    echo "mongodb://127.0.0.1:$(cat "$dir/port" 2>/dev/null || echo "$port")"
    ;;
  *)
    echo "usage: $0 start|stop|restart|kill|freeze|thaw|uri [DIR]" >&2
    exit 2
    ;;
esac
