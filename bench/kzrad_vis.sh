#!/usr/bin/env bash
# kzrad's visibility between patches (BuildVisLeafs), one build against
# another: compiles each generated grid map through kzcsg, kzbsp and kzvis
# once (with the newer build's tools), then lights it with each kzrad in
# turn (before, after, before, after ...) on every thread count of THREADS,
# and prints for each run the wall seconds the stage reports, the processor
# seconds the process used while the stage ran (read from /proc between the
# stage's two log lines), the processor seconds of the whole run, the
# visible pairs the stage found, and the checksum of the lit level. The
# checksums of the two builds should agree. Measures only; never fails.
# Usage: bench/kzrad_vis.sh [SIZE[:SLABS]...]       (default: 3 6 12:2 18:5)
#   KZ_BIN=folder       the newer build (default build/release/bin)
#   KZ_BIN_BEFORE=folder the older build (default: none, the newer alone)
#   THREADS="1 15"      thread counts; RADARGS="-chop 32" more kzrad options
#   (the default method is Sparse; RADARGS="-vismatrix normal" for Normal).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${KZ_BIN:-$here/../build/release/bin}" && pwd)
before=${KZ_BIN_BEFORE:+$(cd "$KZ_BIN_BEFORE" && pwd)}
. "$here/common.sh"
threadlist=${THREADS:-1 $(nproc)}
read -r -a radargs <<<"${RADARGS:-}"
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(3 6 12:2 18:5)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/kzmakewad" "$work" >/dev/null

# Runs kzrad (arguments after the log path), keeping its output in the log,
# and prints "stage-wall stage-cpu run-cpu": the process's user and system
# time at the log line "BuildVisLeafs:" and at the pool run's closing
# "(N seconds)" (the tools flush every log line), and at its exit.
timed_run() {
  python3 - "$@" <<'EOF'
import os, re, subprocess, sys
log, cmd = sys.argv[1], sys.argv[2:]
tick = os.sysconf("SC_CLK_TCK")
p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, bufsize=0)
def cpu():
    try:
        f = open(f"/proc/{p.pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(f[11]) + int(f[12])) / tick
    except OSError:
        return float("nan")
start = stop = None
wall = "nan"
with open(log, "wb") as out:
    for line in iter(p.stdout.readline, b""):
        out.write(line)
        if start is None and line.startswith(b"BuildVisLeafs:"):
            start = cpu()
        elif start is not None and stop is None and b"seconds)" in line:
            stop = cpu()
            wall = re.search(rb"\(([0-9.]+) seconds\)", line).group(1).decode()
_, status, usage = os.wait4(p.pid, 0)
stage = stop - start if start is not None and stop is not None else float("nan")
print(f"{wall} {stage:.2f} {usage.ru_utime + usage.ru_stime:.2f} {os.waitstatus_to_exitcode(status)}")
EOF
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for sizearg in "${sizes[@]}"; do
  split_size_arg "$sizearg"
  map=grid$n
  if compile_grid_level "$work" "$map" "$n" "$n" "$slabs"; then
    cp "$map.bsp" unlit.bsp
    first=1
    for t in $threadlist; do
      sides=(after)
      [ -n "$before" ] && sides=(before after)
      for side in "${sides[@]}"; do
        b=$bin
        [ "$side" = before ] && b=$before
        cp unlit.bsp "$map.bsp"
        load=$(cut -d' ' -f1 /proc/loadavg)
        read -r wall stage run code < <(timed_run "$work/rad.log" "$b/kzrad" -nolog -threads "$t" "${radargs[@]}" "$map")
        if [ "$first" = 1 ]; then
          echo "== ${n}x$n rooms (slabs $slabs) ${RADARGS:-}: $(grep -m1 ' base patches$' rad.log | cut -d' ' -f1) patches," \
            "$(grep -m1 '^[0-9]* faces$' rad.log | cut -d' ' -f1) faces"
          first=0
        fi
        pairs=$(grep -m1 'predicted transfers' rad.log | sed -E 's/.*at most ([0-9]+) transfers.*/\1/')
        [ -n "$pairs" ] && pairs=$((pairs / 2))
        [ "$code" = 0 ] || echo "   kzrad ($side, $t threads) exit $code: $(tail -n 2 rad.log | tr '\n' ' ')"
        printf "   %-6s %2s threads: BuildVisLeafs %8s s wall, %8s processor s; run %8s processor s; %s visible pairs; level %s; load %s\n" \
          "$side" "$t" "$wall" "$stage" "$run" "${pairs:--}" "$(md5sum <"$map.bsp" | cut -c1-12)" "$load"
      done
    done
  fi
  rm -f "$map".* unlit.bsp rad.log
  cd - >/dev/null
done
