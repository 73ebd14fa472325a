#!/usr/bin/env bash
# Start-up of the real program, headless, against the launcher's stand-ins, ten times:
# from the program's own start (its process start time) to the first "/hello" answer and query
# reply (the boot is done; the QML is not loaded yet), and to the trace record "created" with the
# QML file's URL (the page is loaded and the loop runs); its resident memory then, and the peak
# after five seconds idle. Goals: under 1 s, under 150 MB.
#
#   bench/program_start.sh BUILD [RUNS]
#
# Use a Release or RelWithDebInfo build without sanitizers for figures worth comparing.
set -uo pipefail
build=$(cd "${1:?usage: bench/program_start.sh BUILD [RUNS]}" && pwd)
runs=${2:-10}
src=$(cd "$(dirname "$0")/.." && pwd)
ticks=$(getconf CLK_TCK)

now_s() { awk '{print $1}' /proc/uptime; }
started_s() { awk -v t="$ticks" '{sub(/.*\) /, ""); print $20 / t}' "/proc/$1/stat"; }
since() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", b - a}'; }
kib() { awk -v k="$2" '$1 == k ":" {print $2}' "/proc/$1/status"; }
# A port of 127.0.0.1 that nothing listens on, for the API of each run's program.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

hello=() query=() loaded=() rss=() peak=()
for run in $(seq "$runs"); do
  work=$(mktemp -d)
  mkdir -p "$work/tmp" "$work/data"
  port=$(free_port)
  TMPDIR="$work/tmp" XDG_DATA_HOME="$work/data" TZ=UTC LANG=C logger_severity=0 \
    api_serving_address="127.0.0.1:$port" KESTRANE_RUN_DIR="$work/run" \
    "$src/tools/launch" "$build" >"$work/launch.out" 2>"$work/launch.err" &
  launcher=$!
  pid=""
  for _ in $(seq 600); do
    pid=$(grep -o 'program pid [0-9]*' "$work/launch.out" 2>/dev/null | awk '{print $3}')
    [ -n "$pid" ] && break
    sleep 0.01
  done
  [ -z "$pid" ] && { echo "run $run: the program did not start" >&2; kill "$launcher"; continue; }
  start=$(started_s "$pid")
  until curl -sf "http://127.0.0.1:$port/hello" >/dev/null; do sleep 0.005; done
  hello+=("$(since "$start" "$(now_s)")")
  curl -sf "http://127.0.0.1:$port/api/v3/json/query/machine_busyp" >/dev/null
  query+=("$(since "$start" "$(now_s)")")
  until grep -qs 'createdfile://' "$work"/tmp/kestrane-*/logs/*.log; do sleep 0.005; done
  loaded+=("$(since "$start" "$(now_s)")")
  rss+=("$(kib "$pid" VmRSS)")
  sleep 5
  peak+=("$(kib "$pid" VmHWM)")
  kill -TERM "$pid"
  wait "$launcher"
  rm -rf "$work"
done

stats() {  # name unit values...: median and worst
  local name=$1 unit=$2
  shift 2
  printf '%s\n' "$@" | sort -g | awk -v n="$name" -v u="$unit" \
    '{v[NR] = $1} END {if (NR) printf "%-34s median %10.3f  worst %10.3f %s\n", n, v[int((NR + 1) / 2)], v[NR], u}'
}
echo "program start-up, $runs runs (goals: under 1 s to a loaded page, under 150 MB)"
stats "first /hello answer" s "${hello[@]}"
stats "first query reply" s "${query[@]}"
stats "page loaded (\"created\" record)" s "${loaded[@]}"
stats "resident memory when loaded" KiB "${rss[@]}"
stats "peak memory after 5 s idle" KiB "${peak[@]}"
