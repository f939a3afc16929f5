#!/usr/bin/env bash
# A private PostgreSQL server for tests, in a folder of its own, listening only
# on a Unix socket in that folder (no port shared with anyone).
#   postgres-rig.sh start DIR     initialises DIR on first use, starts, prints a connection string
#   postgres-rig.sh stop DIR      stops the server (files stay)
#   postgres-rig.sh restart DIR   stops and starts again
# Run as root (as CI does), the server runs as the unprivileged postgres user,
# which owns DIR; initdb refuses to run as root.
set -euo pipefail
cmd="${1:-}"
dir="${2:-}"
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: postgres-rig.sh start|stop|restart DIR" >&2
  exit 2
fi
bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)"
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
  echo "PostgreSQL's server programs are not installed (scripts/install-deps.sh installs postgresql)" >&2
  exit 1
fi

as_owner() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

start() {
  mkdir -p "$dir"
  if [ "$(id -u)" = 0 ]; then chown postgres:postgres "$dir"; fi
  chmod 700 "$dir"
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    as_owner "$bin/initdb" -D "$dir/data" -U vellumark -A trust --no-locale -E UTF8 --no-sync \
      >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
  fi
  # Test data is thrown away afterwards: no flushing to disk. Commits still
  # wait for the server, so a killed service process loses nothing it acknowledged.
  as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-k $dir -c listen_addresses='' -c max_connections=600 -c fsync=off -c full_page_writes=off" \
    start >/dev/null || { tail -20 "$dir/server.log" >&2; exit 1; }
  echo "host=$dir user=vellumark dbname=postgres"
}

stop() {
  [ -f "$dir/data/postmaster.pid" ] || return 0
  as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  restart) stop; start >/dev/null ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
