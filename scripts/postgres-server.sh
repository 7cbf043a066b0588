#!/usr/bin/env bash
# A private PostgreSQL server for the database tests, in a folder of its own.
#
#   scripts/postgres-server.sh start DIR   initdb in DIR/data and start the server; it listens
#                                          only on a Unix socket in DIR/socket. Writes the
#                                          connection text to DIR/url and a control script DIR/ctl
#                                          (ctl stop | start | crash) for the tests that take the
#                                          server away.
#   scripts/postgres-server.sh stop DIR    stop the server (if it runs) and remove DIR
#
# Run as root, the server runs as the unprivileged user nobody (PostgreSQL refuses root). The
# role velka gets a password made for this run; the server keeps nothing on disk that matters, so
# it runs without fsync.
set -euo pipefail

usage() {
  echo "usage: scripts/postgres-server.sh start|stop DIR" >&2
  exit 2
}
[ $# -eq 2 ] || usage
action=$1
dir=$2

bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
  echo "postgres-server: no PostgreSQL server found under /usr/lib/postgresql (install postgresql)" >&2
  exit 1
fi

as_server=()
if [ "$(id -u)" -eq 0 ]; then as_server=(runuser -u nobody --); fi

case "$action" in
  start)
    mkdir -p "$dir/data" "$dir/socket" "$dir/log"
    chmod 755 "$dir" "$dir/socket" "$dir/log"
    chmod 700 "$dir/data"
    password=$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
    printf '%s\n' "$password" > "$dir/pw"
    if [ "${#as_server[@]}" -ne 0 ]; then chown nobody "$dir/data" "$dir/socket" "$dir/log" "$dir/pw"; fi
    "${as_server[@]}" "$bin/initdb" -D "$dir/data" -U velka --auth=scram-sha-256 \
      --pwfile="$dir/pw" -E UTF8 --locale=C -N > "$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; exit 1; }
    rm -f "$dir/pw"
    cat >> "$dir/data/postgresql.conf" <<EOF
listen_addresses = ''
unix_socket_directories = '$dir/socket'
port = 5432
max_connections = 200
fsync = off
synchronous_commit = off
full_page_writes = off
EOF
    # The control script keeps the exact commands, so that a test restarts the same server.
    cat > "$dir/ctl" <<EOF
#!/usr/bin/env bash
# ctl stop | start | crash: the test server of $dir. crash stops it without a shutdown, as a
# killed server ends: every connection breaks and open transactions are lost.
set -euo pipefail
case "\${1:-}" in
  stop) ${as_server[*]} "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null ;;
  crash) ${as_server[*]} "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null ;;
  start) ${as_server[*]} "$bin/pg_ctl" -D "$dir/data" -l "$dir/log/server.log" -w start >/dev/null ;;
  *) echo "usage: ctl stop|start|crash" >&2; exit 2 ;;
esac
EOF
    chmod 755 "$dir/ctl"
    "$dir/ctl" start || { cat "$dir/log/server.log" >&2; exit 1; }
    PGPASSWORD=$password "$bin/psql" -X -q -h "$dir/socket" -U velka -d postgres \
      -c "create database velka_test" >/dev/null
    printf 'postgresql://velka:%s@/velka_test?host=%s\n' "$password" "$dir/socket" > "$dir/url"
    echo "postgres-server: PostgreSQL $("$bin/postgres" --version | awk '{print $3}') on $dir/socket"
    ;;
  stop)
    if [ -f "$dir/data/postmaster.pid" ]; then
      "${as_server[@]}" "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    ;;
  *) usage ;;
esac
