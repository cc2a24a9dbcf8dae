#!/usr/bin/env bash
# Shared helpers of the run and test scripts: installing what is missing,
# building, and starting the embedded database server.
set -euo pipefail

# By its real path: a tree reached through a link is still one tree.
REPO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"
DEB_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  libboost-dev libcurl4-openssl-dev libre2-dev nlohmann-json3-dev
  libmongoc-dev libbson-dev libssl-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev clang-format-16
  openjdk-17-jdk-headless maven openssl curl socat python3 python3-venv iproute2
  mold
)

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
  local missing=()
  for p in "${DEB_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# The database server is a MongoDB wire-protocol server on the JVM, fetched
# from Maven Central once and kept under .cache/.
DBSERVER_DIR="$REPO_ROOT/.cache/dbserver"
prepare_dbserver() {
  mkdir -p "$DBSERVER_DIR"
  if [ ! -f "$DBSERVER_DIR/lib/.complete" ]; then
    echo "Fetching the embedded database server's libraries with Maven (once, into .cache/dbserver)..."
    # Each step returns its failure itself: a caller that tests the status
    # turns set -e off in here.
    (cd "$REPO_ROOT/tools/dbserver" && mvn -q -B dependency:copy-dependencies -DoutputDirectory="$DBSERVER_DIR/lib") || return
    touch "$DBSERVER_DIR/lib/.complete"
  fi
  if [ ! -f "$DBSERVER_DIR/DbServer.class" ] || [ "$REPO_ROOT/tools/dbserver/DbServer.java" -nt "$DBSERVER_DIR/DbServer.class" ]; then
    javac -d "$DBSERVER_DIR" -cp "$DBSERVER_DIR/lib/*" "$REPO_ROOT/tools/dbserver/DbServer.java" || return
  fi
}

# The S3 peer of the tests: moto's server (pinned), from PyPI into a virtual
# environment kept under .cache/. Tests read its program from
# LV_TEST_MOTO_SERVER.
MOTO_VERSION=5.2.5
S3PEER_DIR="$REPO_ROOT/.cache/moto-$MOTO_VERSION"
prepare_s3peer() {
  if [ ! -f "$S3PEER_DIR/.complete" ]; then
    echo "Installing the tests' S3 peer, moto $MOTO_VERSION, from PyPI (once, into .cache/moto-$MOTO_VERSION)..."
    rm -rf "$S3PEER_DIR"
    /usr/bin/python3 -m venv "$S3PEER_DIR"
    "$S3PEER_DIR/bin/pip" install -q "moto[server]==$MOTO_VERSION"
    touch "$S3PEER_DIR/.complete"
  fi
  export LV_TEST_MOTO_SERVER="$S3PEER_DIR/bin/moto_server"
}

db_answers() { # host port
  python3 - "$1" "$2" <<'PY'
import socket, struct, sys
host, port = sys.argv[1], int(sys.argv[2])
try:
    s = socket.create_connection((host, port), timeout=2)
except OSError:
    sys.exit(1)
# OP_MSG {hello: 1, $db: "admin"}
import itertools
def bson_doc(items):
    body = b""
    for k, v in items:
        if isinstance(v, int):
            body += b"\x10" + k.encode() + b"\x00" + struct.pack("<i", v)
        else:
            b = v.encode() + b"\x00"
            body += b"\x02" + k.encode() + b"\x00" + struct.pack("<i", len(b)) + b
    return struct.pack("<i", len(body) + 5) + body + b"\x00"
doc = bson_doc([("hello", 1), ("$db", "admin")])
msg = struct.pack("<I", 0) + b"\x00" + doc
hdr = struct.pack("<iiii", 16 + len(msg), 1, 0, 2013)
try:
    s.sendall(hdr + msg)
    s.settimeout(5)
    data = s.recv(16)
    sys.exit(0 if len(data) == 16 else 1)
except OSError:
    sys.exit(1)
PY
}

# await_dbserver HOST PORT PID: waits, about a minute at most, until the
# database server of process PID answers on HOST:PORT. Returns 1 at once
# when that process has ended, since it will never answer, and 2 when the
# time is up. Another server answering there is not its answer: only one
# that process PID listens on counts.
await_dbserver() {
  local host="$1" port="$2" pid="$3"
  for _ in $(seq 1 120); do
    if ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    if listens_on "$pid" "$port" && db_answers "$host" "$port"; then return 0; fi
    sleep 0.5
  done
  return 2
}

# listens_on PID PORT: true when process PID listens on TCP port PORT (one
# of this user's processes is always shown).
listens_on() {
  ss -Hltnp "sport = :$2" 2>/dev/null | grep -q "pid=$1,"
}

# start_dbserver HOST PORT FILE PIDFILE: FILE empty means in memory. Sets
# DBSERVER_PID to the server's pid. Returns 3 when the server could not
# have the port (another program listens there), 1 for any other failure.
start_dbserver() {
  local host="$1" port="$2" file="$3" pidfile="$4"
  prepare_dbserver || return 1
  java -Xmx512m -cp "$DBSERVER_DIR/lib/*:$DBSERVER_DIR" DbServer "$host" "$port" "$file" \
    >"$pidfile.log" 2>&1 &
  local pid=$! answered=0
  DBSERVER_PID=$pid
  echo "$pid" >"$pidfile"
  await_dbserver "$host" "$port" "$pid" || answered=$?
  [ "$answered" != 0 ] || return 0
  # A server that has ended will never answer: say why at once. One that
  # cannot start prints its cause and what to do on a line of its own.
  if [ "$answered" = 1 ]; then
    local status=0 cause
    wait "$pid" || status=$?
    rm -f "$pidfile"
    cause="$(sed -n 's/^dbserver: //p' "$pidfile.log" | head -n 1)"
    if [ -n "$cause" ]; then
      echo "The database server cannot start: $cause." >&2
      case $cause in "cannot listen on "*) return 3 ;; esac
    else
      cause="$(grep -m 1 -o 'Exception in thread .*' "$pidfile.log" || true)"
      echo "The database server ended at once (exit status $status${cause:+: $cause}); its output is in $pidfile.log." >&2
    fi
    return 1
  fi
  echo "database server did not answer on $host:$port" >&2
  cat "$pidfile.log" >&2 || true
  return 1
}

# dbserver_store PID: prints the store of the database server of process
# PID ("" for one in memory), by its command line (the server's class and
# its arguments); fails when PID is no database server.
dbserver_store() {
  local args=() i
  [[ $1 =~ ^[0-9]+$ ]] || return 1
  mapfile -d '' -t args 2>/dev/null <"/proc/$1/cmdline" || return 1
  for i in "${!args[@]}"; do
    if [ "${args[i]}" = DbServer ] && [ -n "${args[i + 3]+set}" ]; then
      printf '%s\n' "${args[i + 3]}"
      return 0
    fi
  done
  return 1
}

# real_store FILE: prints FILE by its real path ("" for a store in
# memory), so that one store reached by two paths is one store.
real_store() {
  [ -z "$1" ] || realpath -m -- "$1"
}

# dbserver_on PID [FILE]: true when process PID is a database server on
# FILE ("" for one in memory; no FILE: on any store), so that a pid since
# reused by another program, or another tree's server, is never taken for
# it. Stores are compared by their real paths.
dbserver_on() {
  local store
  store="$(dbserver_store "$1")" || return 1
  [ $# -lt 2 ] || [ "$(real_store "$store")" = "$(real_store "$2")" ]
}

# dbserver_left PIDFILE FILE: prints the pid PIDFILE names when that process
# is a database server on FILE, one a killed run left running; a pid file
# naming anything else is removed.
dbserver_left() {
  local pidfile="$1" file="$2" pid=""
  [ -f "$pidfile" ] || return 1
  pid="$(cat "$pidfile" 2>/dev/null || true)"
  if dbserver_on "$pid" "$file"; then
    echo "$pid"
    return 0
  fi
  rm -f "$pidfile"
  return 1
}

# end_dbserver PID [FILE]: stops process PID when it is, right before the
# signal, the database server on FILE (dbserver_on), and returns once it
# has ended (20 s at most): it closes its store as it stops, and a caller's
# next start must find the port and the file free. Any other process is
# left alone.
end_dbserver() {
  local pid="$1"
  dbserver_on "$@" || return 0
  kill "$pid" 2>/dev/null || return 0
  # An ended one may wait a while for its parent to reap it.
  for _ in $(seq 1 200); do
    case "$(ps -o stat= -p "$pid" 2>/dev/null || true)" in "" | Z*) return 0 ;; esac
    sleep 0.1
  done
}

# end_run_dbserver PID FILE PIDFILE: a run's last step: ends the database
# server of process PID as end_dbserver does, and removes PIDFILE while it
# names PID. It goes on to its end whatever signal comes (a closed terminal
# sends its hang-up more than once) and whatever became of the output (a
# pipe whose reader has gone): call it only as the shell ends.
end_run_dbserver() {
  local pid="$1" file="$2" pidfile="$3"
  # Bash itself writes to standard error meanwhile: its report of a job
  # that a signal ended (the service).
  trap '' INT TERM HUP PIPE
  end_dbserver "$pid" "$file"
  [ "$(cat "$pidfile" 2>/dev/null || true)" != "$pid" ] || rm -f "$pidfile"
}

# stop_dbserver PIDFILE [FILE]: ends the database server PIDFILE names as
# end_dbserver does, and removes PIDFILE.
stop_dbserver() {
  local pidfile="$1"
  shift
  [ -f "$pidfile" ] || return 0
  end_dbserver "$(cat "$pidfile" 2>/dev/null || true)" "$@"
  rm -f "$pidfile"
}

# port_owner PORT: prints the pid of the process listening on TCP port
# PORT; fails when none is known (another user's process is not shown to
# one who is not root).
port_owner() {
  ss -Hltnp "sport = :$1" 2>/dev/null | grep -o -m 1 'pid=[0-9]*' | head -n 1 | sed 's/^pid=//' | grep .
}

# describe_dbserver PID: says whose database server process PID is: an
# embedded one by its store, and the tree whose pid file names it (both by
# their real paths).
describe_dbserver() {
  local pid="$1" store tree
  if store="$(dbserver_store "$pid")"; then
    if [ -z "$store" ]; then
      echo "an embedded database server in memory, pid $pid"
      return
    fi
    store="$(real_store "$store")"
    tree="${store%/run/data/lorvanta.h2}"
    if [ "$tree" != "$store" ] && [ "$(cat "$tree/run/data/db.pid" 2>/dev/null || true)" = "$pid" ]; then
      echo "the embedded database server of $tree/run, pid $pid"
    else
      echo "an embedded database server on $store, pid $pid"
    fi
    return
  fi
  echo "pid $pid, $(cat "/proc/$pid/comm" 2>/dev/null || echo "a program")"
}

BUILD_DIR="$REPO_ROOT/build"

# hold_build_lock DIR: makes this shell the one build in the build folder
# DIR until it ends. A build under way there holds the lock (one that a
# killed script left going on to its end too): this one says so on one
# line, with the pid it waits for, and waits until that build has ended.
# The lock is on a descriptor that every process of the build inherits,
# so it lasts while any of them runs, whatever became of the script that
# started it. Within the shell that holds it, taking it again does nothing.
BUILD_LOCKS_HELD=""
hold_build_lock() {
  local dir="$1" lock fd
  case "$BUILD_LOCKS_HELD " in *" $dir "*) return 0 ;; esac
  mkdir -p "$dir"
  lock="$(realpath "$dir")/.build-lock"
  exec {fd}>>"$lock"
  if ! flock -n "$fd"; then
    echo "Waiting for the build under way in ${dir#"$REPO_ROOT"/}/ to end (pid $(build_lock_holder "$lock"))..." >&2
    flock "$fd"
  fi
  echo "$BASHPID" >"$lock"
  BUILD_LOCKS_HELD+=" $dir"
}

# build_lock_holder LOCK: prints the pid of a process that holds LOCK open,
# other than this shell: the one that wrote its pid there when it still
# does, otherwise any.
build_lock_holder() {
  local lock="$1" recorded holders
  recorded="$(cat "$lock" 2>/dev/null || true)"
  holders="$(find /proc/[0-9]*/fd -maxdepth 1 -lname "$lock" 2>/dev/null |
    sed -n 's|^/proc/\([0-9]*\)/fd/.*|\1|p' | grep -v -x "$BASHPID" || true)"
  if [ -n "$recorded" ] && grep -q -x -F "$recorded" <<<"$holders"; then
    echo "$recorded"
  else
    echo "${holders%%$'\n'*}" | grep . || echo unknown
  fi
}

# build_progress LOG: copies a build's output (its standard input) to LOG
# and shows how far the build is from ninja's "[done/total] ..." lines: on
# a terminal one line rewritten in place, otherwise a plain line every 15 s
# and the last one.
build_progress() {
  local log="$1" line="" shown="" printed="" width=0 last=$((SECONDS - 15))
  if [ -t 1 ]; then
    # The width of the terminal on standard output (rows and columns).
    { width="$(stty size <&4 2>/dev/null || true)"; } 4>&1
    width="${width##* }"
    [ -n "$width" ] && [ "$width" -gt 0 ] || width=80
  fi
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line" >&3
    [[ $line =~ ^\[[0-9]+/[0-9]+\]\  ]] || continue
    shown="$line"
    if [ "$width" -gt 0 ]; then
      printf '\r\033[K%s' "${line:0:width-1}"
    elif [ $((SECONDS - last)) -ge 15 ]; then
      printf '%s\n' "$line"
      printed="$line"
      last=$SECONDS
    fi
  done 3>"$log"
  if [ "$width" -gt 0 ] && [ -n "$shown" ]; then
    echo
  elif [ "$shown" != "$printed" ]; then
    printf '%s\n' "$shown"
  fi
}
# RelWithDebInfo keeps line tables and function names (-g1): enough for a
# backtrace with file and line, and the test build compiles and links in a
# good deal less time than with full debug info.
configure_and_build() ( # BUILD_TYPE [TARGET...]: no target builds them all
  hold_build_lock "$BUILD_DIR"
  local type="$1"
  shift
  local jobs
  jobs="${LV_BUILD_JOBS:-$(nproc)}"
  cmake -S "$REPO_ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
  if [ $# -gt 0 ]; then
    cmake --build "$BUILD_DIR" -j "$jobs" --target "$@"
  else
    cmake --build "$BUILD_DIR" -j "$jobs"
  fi
)

CLANG_BUILD_DIR="$REPO_ROOT/build-clang"
# The clang build compiles only the fuzz targets (instrumented) and runs
# clang's checks, lock annotations included, on every other unit without
# generating code: the same analysis at a fraction of a full build's cost.
# Units the ThreadSanitizer build has compiled, with the same checks, are not
# parsed again while that build is up to date. The fuzz targets carry line
# tables only: sanitizer and crash reports still name file and line.
configure_and_build_clang() (
  hold_build_lock "$CLANG_BUILD_DIR"
  local jobs
  jobs="${LV_BUILD_JOBS:-$(nproc)}"
  cmake -S "$REPO_ROOT" -B "$CLANG_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only \
    -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DLV_FUZZ=ON -DLV_TESTS=OFF >/dev/null
  local fuzz_targets
  mapfile -t fuzz_targets < <(ninja -C "$CLANG_BUILD_DIR" -t targets all |
    sed -n 's/^\([A-Za-z0-9_]*_fuzz\): .*/\1/p' | sort -u)
  local objects=()
  if [ ${#fuzz_targets[@]} -gt 0 ]; then
    cmake --build "$CLANG_BUILD_DIR" -j "$jobs" --target "${fuzz_targets[@]}"
    mapfile -t objects < <(ninja -C "$CLANG_BUILD_DIR" -t commands "${fuzz_targets[@]}" |
      grep -o ' -o [^ ]*\.o' | sed 's/^ -o //' | sort -u)
  fi
  local compiled=("${objects[@]}")
  if [ -f "$TSAN_BUILD_DIR/build.ninja" ] &&
    ninja -C "$TSAN_BUILD_DIR" -n "${TSAN_TESTS[@]}" 2>/dev/null | grep -q '^ninja: no work to do'; then
    compiled+=(--in "$TSAN_BUILD_DIR")
    mapfile -t -O "${#compiled[@]}" compiled < <(ninja -C "$TSAN_BUILD_DIR" -t commands "${TSAN_TESTS[@]}" |
      grep -o ' -o [^ ]*\.o' | sed 's/^ -o //' | sort -u)
  fi
  python3 "$REPO_ROOT/scripts/syntax_check.py" "$CLANG_BUILD_DIR" "$jobs" "${compiled[@]}"
)

TSAN_BUILD_DIR="$REPO_ROOT/build-tsan"
# The concurrency-heavy tests, built and run again under ThreadSanitizer:
# the queues, the push hub, the room hub, the HTTP server, the online
# status and discovery. Only these targets and what they link are built.
TSAN_TESTS=(
  concurrency_test queues_test queues_events_test queues_priority_test queues_media_test
  queues_status_test repos_socket_test orbisk_test net_test repos_api_online_status_test
  discovery_test queues_upload_pipeline_test queues_priority_download_test services_download_test
)
configure_and_build_tsan() (
  hold_build_lock "$TSAN_BUILD_DIR"
  local jobs
  jobs="${LV_BUILD_JOBS:-$(nproc)}"
  # -O1 with line tables only: reports keep file and line, the build stays short.
  cmake -S "$REPO_ROOT" -B "$TSAN_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DLV_TSAN=ON >/dev/null
  cmake --build "$TSAN_BUILD_DIR" -j "$jobs" --target "${TSAN_TESTS[@]}"
)

# Runs every test of the g++ build. Needs the test database server. Most
# tests spend their time waiting on timers, sockets and started programs,
# so a machine of fewer than four cores still runs four at once.
run_tests() {
  local jobs
  jobs="$(nproc)"
  [ "$jobs" -ge 4 ] || jobs=4
  (cd "$BUILD_DIR" && ctest --output-on-failure --timeout 600 -j "$jobs")
}

# Runs the ThreadSanitizer tests (a report fails its test: exit status 66).
# Needs the test database server, as the other tests do.
run_tsan_tests() {
  local symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer
  [ -x "$symbolizer" ] || symbolizer="$(command -v addr2line)"
  local regex
  regex="^($(IFS='|'; echo "${TSAN_TESTS[*]}"))\$"
  local launch=()
  # The sanitizer's memory layout does not fit a kernel that randomises more
  # address bits; such a kernel runs the tests without randomisation.
  if [ "$(sysctl -n vm.mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then
    launch=(setarch "$(uname -m)" -R)
  fi
  (cd "$TSAN_BUILD_DIR" &&
    TSAN_OPTIONS="external_symbolizer_path=$symbolizer second_deadlock_stack=1 suppressions=$REPO_ROOT/scripts/tsan.supp" \
      "${launch[@]}" ctest --output-on-failure --timeout 900 -j "$(nproc)" -R "$regex")
}

# Fuzz targets: a bounded run each, side by side; longer runs by hand with
# -max_total_time. Seed inputs, where a module has them, sit in
# src/<module>/fuzz_corpus/<target>/.
run_fuzz_targets() { # WORK_DIR: corpora and logs go there
  local work="$1" status=0
  local fuzz_seconds="${LV_FUZZ_SECONDS:-10}"
  local pids=() names=()
  for f in "$CLANG_BUILD_DIR"/fuzz/*_fuzz; do
    [ -x "$f" ] || continue
    local name corpus seeds=()
    name="$(basename "$f")"
    corpus="$work/corpus-$name"
    mkdir -p "$corpus"
    for d in "$REPO_ROOT"/src/*/fuzz_corpus/"$name"; do
      [ -d "$d" ] && seeds+=("$d")
    done
    echo "fuzzing $name for ${fuzz_seconds}s"
    # Its temporary files go under the run's folder, which is removed even
    # when the target dies without cleaning up.
    mkdir -p "$work/tmp-$name"
    TMPDIR="$work/tmp-$name" "$f" -max_total_time="$fuzz_seconds" -print_final_stats=0 -close_fd_mask=1 "$corpus" "${seeds[@]}" \
      >"$work/fuzz-$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
  done
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      echo "fuzz target ${names[$i]} failed:"
      tail -50 "$work/fuzz-${names[$i]}.log"
      status=1
    fi
  done
  return $status
}

# phase NAME COMMAND...: runs one phase of a run and keeps its wall-clock
# and CPU seconds (of the processes it waited for) for print_phases. The
# command (a function of this file or a program) runs in a shell of its own
# that sources this file, so that set -e stops it at its first failure even
# where the caller tests its status; what it sets does not outlive it.
PHASE_TIMES=()
phase() {
  local name="$1"
  shift
  local start=$SECONDS cpu_start cpu_end rc=0
  cpu_start="$(awk '{print $16 + $17}' "/proc/$$/stat")"
  bash -c 'source "$1"; shift; "$@"' phase "$REPO_ROOT/scripts/lib.sh" "$@" || rc=$?
  cpu_end="$(awk '{print $16 + $17}' "/proc/$$/stat")"
  PHASE_TIMES+=("$(printf '%-26s %6d s wall %7d s CPU%s' "$name" $((SECONDS - start)) \
    $(((cpu_end - cpu_start) / $(getconf CLK_TCK))) "$([ $rc = 0 ] || echo "  (failed: $rc)")")")
  return $rc
}

print_phases() {
  [ ${#PHASE_TIMES[@]} -gt 0 ] || return 0
  echo "phase times ($(nproc) cores):"
  printf '  %s\n' "${PHASE_TIMES[@]}"
  [ ${#DISK_NOTES[@]} -eq 0 ] || printf 'free disk %s\n' "${DISK_NOTES[@]}"
}

# note_free_disk WHEN: keeps the free space of the file systems a run writes
# to (the tree and the temporary folder) for print_phases: a test that
# fails on a full disk says so nowhere else.
DISK_NOTES=()
note_free_disk() {
  DISK_NOTES+=("$(printf '%-22s' "$1:") $(df -P -h "$REPO_ROOT" "${TMPDIR:-/tmp}" |
    awk 'NR > 1 && !seen[$6]++ {printf "%s %s free  ", $6, $4}')")
}

# Fails when a tracked C++ file is not formatted as .clang-format says.
check_format() {
  local files=()
  mapfile -t files < <(cd "$REPO_ROOT" && git ls-files '*.cc' '*.h')
  [ ${#files[@]} -gt 0 ] || return 0
  (cd "$REPO_ROOT" && printf '%s\0' "${files[@]}" |
    xargs -0 -n 100 -P "$(nproc)" clang-format-16 --dry-run --Werror)
}
