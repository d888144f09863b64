#!/usr/bin/env bash
# How much processor time the built station takes while it shows a camera:
# starts build/bin/Vostrinel (offscreen, a sealed-off home, no speech) with a
# picture as its camera, lets it settle, then reads the process's CPU time
# from /proc over a window and prints it as a share of one core, with the
# threads that ran and the times they were woken.
#
#   bench/station_cpu.sh [--build DIR] [--settle S] [--seconds S] [--taskset CPUS] PICTURE…
#
# PICTURE: an image file or a folder of images (played at 30 fps, as
# BRISQUEL_CAMERA does); one run per picture. `frame_loop_bench --frames DIR`
# writes an empty classroom (empty/) and a pupil seated in front (seated/).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
SETTLE=25
SECONDS_MEASURED=10
CPUS=""
pictures=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) BUILD="$2"; shift 2 ;;
    --settle) SETTLE="$2"; shift 2 ;;
    --seconds) SECONDS_MEASURED="$2"; shift 2 ;;
    --taskset) CPUS="$2"; shift 2 ;;
    *) pictures+=("$1"); shift ;;
  esac
done
[[ ${#pictures[@]} -gt 0 ]] || { echo "usage: $0 [--build DIR] [--settle S] [--seconds S] [--taskset CPUS] PICTURE…" >&2; exit 2; }
STATION="$BUILD/bin/Vostrinel"
[[ -x "$STATION" ]] || { echo "no station at $STATION: build first" >&2; exit 2; }
TICKS=$(getconf CLK_TCK)

# utime + stime of the process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Voluntary and involuntary context switches of all its threads.
switches() {
  local total=0 f v n
  for f in /proc/"$1"/task/*/status; do
    while read -r v n; do
      case "$v" in voluntary_ctxt_switches:|nonvoluntary_ctxt_switches:) total=$((total + n)) ;; esac
    done <"$f" 2>/dev/null || true
  done
  echo "$total"
}
# Every thread: id, name and CPU ticks so far.
thread_ticks() {
  local task line comm fields
  for task in /proc/"$1"/task/*; do
    line=$(<"$task/stat") 2>/dev/null || continue
    comm=$(<"$task/comm") 2>/dev/null || continue
    read -r -a fields <<<"${line##*) }"  # from the state on: utime and stime are 12 and 13
    echo "${task##*/} ${comm// /_} $((fields[11] + fields[12]))"
  done
}

for picture in "${pictures[@]}"; do
  home="$(mktemp -d)"
  mkdir -p "$home/run" && chmod 0700 "$home/run"
  launcher=()
  [[ -n "$CPUS" ]] && launcher=(taskset -c "$CPUS")
  env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
      XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run" USERPROFILE="$home" \
      QT_QPA_PLATFORM=offscreen SPEECHD_ADDRESS="unix_socket:$home/run/no-speech" \
      BRISQUEL_CAMERA="$picture" "${launcher[@]}" "$STATION" >"$home/out.log" 2>&1 &
  pid=$!
  sleep "$SETTLE"
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "the station ended early:" >&2
    cat "$home/out.log" >&2
    rm -rf "$home"
    exit 1
  fi
  t0=$(cpu_ticks "$pid"); s0=$(switches "$pid"); thread_ticks "$pid" >"$home/threads0"
  load0=$(cut -d' ' -f1 /proc/loadavg)
  sleep "$SECONDS_MEASURED"
  t1=$(cpu_ticks "$pid"); s1=$(switches "$pid"); thread_ticks "$pid" >"$home/threads1"
  load1=$(cut -d' ' -f1 /proc/loadavg)
  threads=$(ls /proc/"$pid"/task | wc -l)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  awk -v t="$((t1 - t0))" -v hz="$TICKS" -v s="$SECONDS_MEASURED" -v sw="$((s1 - s0))" \
      -v pic="$(basename "$picture")" -v th="$threads" -v l0="$load0" -v l1="$load1" -v cpus="${CPUS:-all}" 'BEGIN {
    printf "%s (cpus %s): %.1f %% of one core over %d s, %d threads, %.0f wake-ups/s, load %s -> %s\n",
           pic, cpus, 100 * t / hz / s, s, th, sw / s, l0, l1 }'
  # The threads that ran in the window, busiest first.
  awk -v hz="$TICKS" -v s="$SECONDS_MEASURED" '
    NR == FNR { before[$1] = $3; next }
    { d = $3 - ($1 in before ? before[$1] : 0); if (d > 0) printf "    %-20s %5.1f %%\n", $2, 100 * d / hz / s }' \
    "$home/threads0" "$home/threads1" | sort -k2 -rn | head -12
  rm -rf "$home"
done
