# What the benches that hold hundreds of thousands of connections share (sourced by bench/hold/run,
# bench/hold/floods and bench/storm/run): the machine's limits raised for a run and put back at its
# end, a private MariaDB, the service's directory and ini, and the service started and stopped
# under the tests' instance lock in a PID namespace of its own. Loopback only.
#
# The caller sets root, work (a fresh directory), zolserver and a `say` function, and calls
# bench_cleanup from its EXIT trap.

db="$work/mariadb"
service="$work/service"
unshare_pid=
saved_sysctls=()

# Raises what `count` connections on each side of loopback need: the kernel's file limits, the
# listen and SYN backlogs, and this shell's descriptor limit (inherited by the loads and the
# service, which raises its soft limit to the hard one). A limit this process may not raise
# (without CAP_SYS_RESOURCE the hard descriptor limit stays) is said and left; the loads then
# spread their connections over processes and the service holds what its limit allows.
raise_limits() {
  local count="$1" key want now
  for pair in "fs.nr_open $((count + 65536))" "fs.file-max $((2 * count + 262144))" \
              "net.core.somaxconn 65535" "net.ipv4.tcp_max_syn_backlog 65535"; do
    read -r key want <<<"$pair"
    now="$(sysctl -n "$key")"
    if [ "$now" -lt "$want" ]; then
      if sysctl -qw "$key=$want" 2>/dev/null; then
        saved_sysctls+=("$key=$now")
      else
        say "could not raise $key from $now to $want"
      fi
    fi
  done
  want=$((count + 65536))
  if [ "$(ulimit -Hn)" -lt "$want" ]; then
    ulimit -Hn "$want" 2>/dev/null && ulimit -Sn "$want" ||
      say "the hard descriptor limit stays $(ulimit -Hn) (raising it needs CAP_SYS_RESOURCE): the service holds at most that many connections"
  fi
  ulimit -Sn "$(ulimit -Hn)"
  say "limits: descriptors $(ulimit -Hn), fs.nr_open $(sysctl -n fs.nr_open), fs.file-max $(sysctl -n fs.file-max), somaxconn $(sysctl -n net.core.somaxconn), syn backlog $(sysctl -n net.ipv4.tcp_max_syn_backlog)"
}

restore_limits() {
  local s
  for s in "${saved_sysctls[@]}"; do sysctl -qw "$s" || say "could not restore $s"; done
  saved_sysctls=()
}

stop_service() {
  if [ -n "$unshare_pid" ]; then
    local pid
    pid="$(pgrep -P "$unshare_pid" -x ZolServer || echo "$unshare_pid")"
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 600); do kill -0 "$unshare_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$unshare_pid" 2>/dev/null || true
    unshare_pid=
  fi
}

bench_cleanup() {
  stop_service
  "$root/testing/mariadb" stop "$db" >/dev/null 2>&1 || true
  restore_limits
  if [ "${keep:-0}" = 1 ]; then say "kept $work"; else rm -rf "$work"; fi
}

# A fresh MariaDB with the card types of a KT310 (310) and of a set-top box (311).
start_mariadb() {
  "$root/testing/mariadb" start "$db" --fresh >/dev/null
  sock="$(sed -n 's/^ZOL_MARIADB_SOCKET=//p' "$db/env")"
  admin -e "INSERT INTO kt090.card_type(\`Id\`,\`name\`,\`nPortNum\`,\`czFunction\`,\`czDevType\`,\`level\`)
              VALUES ('310','Cable analyzer',0,'slm','KT310',1),('311','Set-top box',0,'stb','STB',2);
            INSERT INTO kt090.client_setup(\`class\`,\`field\`,\`key\`,\`config\`)
              VALUES ('otdr','NETWORK','ZOL_PORT','5888'),('slm','NETWORK','ZOL_PORT','5888');"
}
admin() { mariadb --no-defaults --protocol=socket -S "$sock" -u "$(id -un)" "$@"; }

# The service's directory: the program, its command files and the shipped ini with free loopback
# ports (web net kt150 kt310 stb are set) and the private MariaDB; `sed` expressions in
# ini_edits change more settings.
ini_edits=()
prepare_service() {
  mkdir -p "$service"
  cp "$zolserver" "$(dirname "$zolserver")"/ZolServer_scpi_*.ini "$service/"
  read -r web net kt150 kt310 stb < <(python3 -c '
import socket
s = [socket.socket() for _ in range(5)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
  sed -e "s/^PortZolWebClient=.*/PortZolWebClient=$web/" -e "s/^PortZolNetDevice=.*/PortZolNetDevice=$net/" \
    -e "s/^PortKT150=.*/PortKT150=$kt150/" -e "s/^PortKT310=.*/PortKT310=$kt310/" -e "s/^PortSTB=.*/PortSTB=$stb/" \
    "${ini_edits[@]}" "$root/config/ZolServer.ini" >"$service/ZolServer.ini"
  ZOL_LOCAL_MARIADB_DIR="$db" "$root/scripts/local-mariadb" ini "$service/ZolServer.ini"
}

# The tests that run a ZolServer hold this lock and count every ZolServer on the machine: a run
# waits for them and keeps them waiting while it runs. The service gets no descriptor of it.
take_instance_lock() {
  exec 9>/tmp/zolserver-tests-service-instance.lock
  flock 9
}

isolate=()
if unshare --pid --fork --mount-proc --kill-child true 2>/dev/null; then
  isolate=(unshare --pid --fork --mount-proc --kill-child)
fi
ready_line="$(printf '%s' '服务器程序启动初始化操作正常' | iconv -f UTF-8 -t GBK)"
# Starts the service and sets zol_pid once it is ready.
start_service() {
  : >"$service/ZolServerLOG.txt"
  (cd "$service" && ZOLSERVER_SERVICE_MANAGER=1 exec 9>&- setsid "${isolate[@]}" ./ZolServer </dev/null >>"$work/service.out" 2>&1) &
  unshare_pid=$!
  for _ in $(seq 1 600); do
    grep -qF "$ready_line" "$service/ZolServerLOG.txt" 2>/dev/null && break
    kill -0 "$unshare_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -qF "$ready_line" "$service/ZolServerLOG.txt" 2>/dev/null || { say "the service did not start"; exit 1; }
  zol_pid="$(pgrep -P "$unshare_pid" -x ZolServer || pgrep -n -x ZolServer)"
}

# How often the service's log tells of `text` (UTF-8; the log is GBK): its lines, and the repeats
# that the "... repeated N times" line after one of them counts.
log_count() {
  LC_ALL=C awk -v text="$(printf '%s' "$1" | iconv -f UTF-8 -t GBK)" '
    index($0, text) { n++; after = 1; next }
    after && match($0, /\.\.\. repeated [0-9]+ times/) { n += substr($0, RSTART + 13, RLENGTH - 19); next }
    { after = 0 }
    END { print n + 0 }' "$service/ZolServerLOG.txt"
}
