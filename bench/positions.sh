#!/usr/bin/env bash
# kzrad's position maps: the seconds of the "FindFacePositions:" pool run on
# one thread and on THREADS threads (default 15) and the speed-up, through
# kzrad_stages.sh. Measures only; never fails a build.
# Usage: bench/positions.sh [SIZE[:SLABS]...]   (default: 25:10)
#        THREADS=8 bench/positions.sh 12
here=$(cd "$(dirname "$0")" && pwd)
STAGES=FindFacePositions VARIANTS=plain exec bash "$here/kzrad_stages.sh" "$@"
