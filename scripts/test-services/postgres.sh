# Sourced by scripts/run-tests.sh: starts a throwaway PostgreSQL server for the database tests.
# A fresh cluster in a temporary folder, owned by an unprivileged user when we run as root,
# listening on 127.0.0.1 on a free port, with password (SCRAM) authentication. Exports
#   FM_TEST_PG_URL       postgresql://fmtest@127.0.0.1:<port>/postgres
#   FM_TEST_PG_PASSFILE  an owner-only .pgpass-style file with the random password
# and appends its stop and removal to FM_CLEANUP. A server that does not start fails the run.
# The tests' server runs with fsync and synchronous commit off; FM_PG_DURABLE=1 keeps both on
# (benchmarks whose figures include the cost of a durable commit).

fm_pg_start() {
  local bin=${FM_PG_BIN:-/usr/lib/postgresql/15/bin}
  local dir port password as_user=() durability="-c fsync=off -c synchronous_commit=off"
  [ "${FM_PG_DURABLE:-0}" = 1 ] && durability="-c fsync=on -c synchronous_commit=on"
  dir=$(mktemp -d "${TMPDIR:-/tmp}/fm-pg.XXXXXX")
  FM_CLEANUP+=("rm -rf '$dir'")
  chmod 700 "$dir"
  mkdir "$dir/server"
  if [ "$(id -u)" -eq 0 ]; then
    # initdb and postgres refuse to run as root.
    chown nobody:nogroup "$dir/server"
    chmod 711 "$dir"
    as_user=(runuser -u nobody --)
  fi
  password=$(head -c 24 /dev/urandom | base64 | tr -d '/+=\n')
  ( umask 077; printf '%s\n' "$password" >"$dir/server/pwfile" )
  [ "$(id -u)" -eq 0 ] && chown nobody:nogroup "$dir/server/pwfile"
  if ! "${as_user[@]}" "$bin/initdb" -D "$dir/server/data" -U fmtest --auth=scram-sha-256 \
        --pwfile="$dir/server/pwfile" -E UTF8 --no-locale >"$dir/initdb.log" 2>&1; then
    echo "postgres.sh: initdb failed:" >&2; cat "$dir/initdb.log" >&2; return 1
  fi
  rm -f "$dir/server/pwfile"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
  if ! "${as_user[@]}" "$bin/pg_ctl" -D "$dir/server/data" -l "$dir/server/server.log" -w -t 60 \
        -o "-c listen_addresses=127.0.0.1 -p $port -k $dir/server -c max_connections=400 $durability" \
        start >"$dir/pg_ctl.log" 2>&1; then
    echo "postgres.sh: the server did not start:" >&2; cat "$dir/pg_ctl.log" "$dir/server/server.log" >&2 || true
    return 1
  fi
  # A test that stopped a backend (SIGSTOP) and died before continuing it must not hold up the stop.
  FM_CLEANUP+=("pkill -CONT -P \$(head -n 1 '$dir/server/data/postmaster.pid') 2>/dev/null; ${as_user[*]} '$bin/pg_ctl' -D '$dir/server/data' -m immediate -w stop >/dev/null 2>&1")
  ( umask 077; printf '127.0.0.1:%s:*:fmtest:%s\n' "$port" "$password" >"$dir/client.pgpass" )
  export FM_TEST_PG_URL="postgresql://fmtest@127.0.0.1:$port/postgres"
  export FM_TEST_PG_PASSFILE="$dir/client.pgpass"
  if ! PGPASSFILE="$FM_TEST_PG_PASSFILE" psql "$FM_TEST_PG_URL" -Atqc 'select 1' >/dev/null 2>"$dir/psql.log"; then
    echo "postgres.sh: cannot log in to the test server:" >&2; cat "$dir/psql.log" >&2; return 1
  fi
  echo "postgres.sh: test server at $FM_TEST_PG_URL ($durability)"
}

fm_pg_start
unset -f fm_pg_start
