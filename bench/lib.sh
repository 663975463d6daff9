# Shared by the benchmark scripts (POSIX sh). Source it after setting $root
# (the project); bench_args sets $build (the build directory).

# bench_args "OPTIONS" "FLAGS" "$@": the command line every benchmark takes.
# OPTIONS lists the options that take a value, FLAGS those that do not, by
# name without the leading "--", each written NAME or NAME=VARIABLE (the
# variable is NAME with "-" as "_" unless given). "--smoke" runs the script's
# bench_smoke (its quick settings for CI); a word without "-" is the build
# directory (default: $root/build). An unknown option ends the script (2).
bench_args() {
  bench_options=$1
  bench_flags=$2
  shift 2
  build=$root/build
  while [ $# -gt 0 ]; do
    case $1 in
      --smoke) bench_smoke ;;
      --*)
        if bench_var=$(bench_lookup "${1#--}" $bench_flags); then
          eval "$bench_var=1"
        elif bench_var=$(bench_lookup "${1#--}" $bench_options); then
          eval "$bench_var=\$2"
          shift
        else
          echo "unknown option $1" >&2
          exit 2
        fi ;;
      -*) echo "unknown option $1" >&2; exit 2 ;;
      *) build=$1 ;;
    esac
    shift
  done
}

# bench_lookup NAME ENTRY...: prints the variable of the entry for NAME.
bench_lookup() {
  bench_name=$1
  shift
  for bench_entry in "$@"; do
    case $bench_entry in
      "$bench_name") echo "$bench_name" | tr - _; return 0 ;;
      "$bench_name"=*) echo "${bench_entry#*=}"; return 0 ;;
    esac
  done
  return 1
}

# Checks the binaries, makes $work (removed on exit) with fresh TLS material
# and trusts its CA. Sets zuvedur, sim, work, user, password.
bench_init() {
  zuvedur=$build/bin/zuvedur
  sim=$build/bin/orvane-sim
  for tool in "$zuvedur" "$sim"; do
    [ -x "$tool" ] || { echo "missing $tool (build it first)" >&2; exit 1; }
  done
  work=$(mktemp -d)
  sim_pid=
  trap bench_cleanup EXIT INT TERM
  user=admin
  password=bench-pa55
  sh "$root/scripts/gen-cert.sh" "$work/tls" >/dev/null
  export SSL_CERT_FILE="$work/tls/ca.pem"
  report_build
  TIMED_OVERHEAD=$(python3 "$root/bench/timed.py" --calibrate)
  export TIMED_OVERHEAD
  echo "timing: /usr/bin/time's own cost, taken off every run: $TIMED_OVERHEAD (CPU s, wall s)"
}

# Says which kind of build is measured: the figures that count are those of
# a Release build, the one the package ships (the test build is compiled
# with less optimisation).
report_build() {
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null)
  echo "build: $build (${build_type:-unknown type})"
  [ "$build_type" = Release ] ||
    echo "note: not a Release build; for figures that count: bash scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release" >&2
}

stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
  fi
}

bench_cleanup() {
  stop_sim
  rm -rf "$work"
}

# start_sim FLEET [orvane-sim options...]: starts the simulator on a free
# port and waits for it (a large fleet takes a while to load). Sets sim_pid,
# port and url.
start_sim() {
  fleet=$1
  shift
  : >"$work/sim.out"
  "$sim" --fleet "$fleet" --cert "$work/tls/server.pem" --key "$work/tls/server.key" \
    --port 0 "$@" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  i=0
  while [ ! -s "$work/sim.out" ]; do
    i=$((i + 1))
    if [ $i -gt 1800 ] || ! kill -0 "$sim_pid" 2>/dev/null; then
      echo "orvane-sim did not start:" >&2
      cat "$work/sim.err" >&2
      exit 1
    fi
    sleep 0.1
  done
  port=$(head -n 1 "$work/sim.out")
  url="https://127.0.0.1:$port/jsonrpc"
}

# CPU seconds (user + system) the simulator has used so far.
sim_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$sim_pid/stat"
}
# The simulator's CPU seconds since an earlier sim_cpu reading.
sim_since() { awk "BEGIN { printf \"%.2f\", $(sim_cpu) - $1 }"; }

# Runs a command once (its output in $work/out.txt and $work/err.txt; a
# failure ends the benchmark); prints "<wall seconds> <peak RSS KiB> <CPU
# seconds, user + system>", measured by timed.py to the microsecond (less
# /usr/bin/time's own cost).
timed_run() {
  python3 "$root/bench/timed.py" "$work/time.txt" "$@" >"$work/out.txt" 2>"$work/err.txt" || {
    echo "failed: $*" >&2
    tail -n 20 "$work/err.txt" >&2
    exit 1
  }
  cat "$work/time.txt"
}
