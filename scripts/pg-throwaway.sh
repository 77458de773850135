#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for tests and benchmarks: made in a fresh
# folder below /tmp, run as the postgres user, reached only through a Unix
# socket in that folder (no TCP listener). The machine's own clusters are
# never touched.
#
#   pg-throwaway.sh start STATE [--durable]
#       makes and starts a cluster; writes its admin connection string
#       (libpq URI) to STATE/url and its folder to STATE/dir. Without
#       --durable, the server skips fsync (tests).
#       A role "pwuser" with the password "right" may log in only with a
#       password (to test a refused one).
#   pg-throwaway.sh halt STATE / resume STATE
#       stops the server at once, keeping the cluster; starts it again.
#   pg-throwaway.sh stop STATE
#       stops the cluster at once and removes its folder.
set -euo pipefail

action=${1:-}
state=${2:-}
[ -n "$action" ] && [ -n "$state" ] || { echo "usage: $0 start|halt|resume|stop STATE [--durable]" >&2; exit 64; }

bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$bin/initdb" ] || { echo "pg-throwaway: PostgreSQL is not installed (scripts/setup.sh)" >&2; exit 1; }
as_pg() { if [ "$(id -un)" = postgres ]; then "$@"; else runuser -u postgres -- "$@"; fi; }

stop() {
  [ -f "$state/dir" ] || return 0
  local dir
  dir=$(cat "$state/dir")
  case "$dir" in /tmp/pgthrow.*) ;; *) echo "pg-throwaway: $dir is not one of ours" >&2; return 1 ;; esac
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_pg "$bin/pg_ctl" -D "$dir/data" -m immediate -w -t 20 stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
  rm -f "$state/dir" "$state/url"
}

case "$action" in
start)
  mkdir -p "$state"
  stop || true
  dir=$(mktemp -d /tmp/pgthrow.XXXXXX)
  chmod 755 "$dir"
  chown postgres: "$dir" 2>/dev/null || true
  echo "$dir" >"$state/dir"
  trap 'stop' ERR
  as_pg "$bin/initdb" -D "$dir/data" -A trust -U postgres >"$dir/initdb.log" 2>&1
  # The password role logs in with a password only.
  { echo "local all pwuser scram-sha-256"; cat "$dir/data/pg_hba.conf"; } >"$dir/hba"
  cat "$dir/hba" >"$dir/data/pg_hba.conf"
  port=5432
  opts="-k $dir -c listen_addresses='' -p $port -c max_connections=60"
  if [ "${3:-}" != "--durable" ]; then opts="$opts -c fsync=off -c synchronous_commit=off -c full_page_writes=off"; fi
  echo "$opts" >"$dir/opts"
  as_pg "$bin/pg_ctl" -D "$dir/data" -o "$opts" -l "$dir/server.log" -w -t 60 start >/dev/null
  as_pg "$bin/psql" -h "$dir" -p $port -U postgres -d postgres -q -v ON_ERROR_STOP=1 \
    -c "CREATE ROLE pwuser LOGIN PASSWORD 'right'" >/dev/null
  echo "postgresql://postgres@/postgres?host=$dir&port=$port" >"$state/url"
  ;;
halt)
  dir=$(cat "$state/dir")
  as_pg "$bin/pg_ctl" -D "$dir/data" -m immediate -w -t 20 stop >/dev/null
  ;;
resume)
  dir=$(cat "$state/dir")
  as_pg "$bin/pg_ctl" -D "$dir/data" -o "$(cat "$dir/opts")" -l "$dir/server.log" -w -t 60 start >/dev/null
  ;;
stop) stop ;;
*) echo "usage: $0 start|halt|resume|stop STATE [--durable]" >&2; exit 64 ;;
esac
