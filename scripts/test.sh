#!/usr/bin/env bash
# Sets up, builds and runs every test, as CI does, with warnings as errors:
# 1. the tests of the code shared between threads (real-time core, upmix
#    kernel, the monitor's matrix node and stream, catalog, metadata,
#    scanner, change log, prepared FFTs) in a small ThreadSanitizer build;
# 2. the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer,
#    leak checking on (built while the runs of 1 go on);
# 3. the whole tree built by clang, the program and every test program
#    (compiled and linked, not run: the other builds run them), instrumented
#    for the libFuzzer harnesses, each harness run a bounded number of
#    inputs;
# 4. the plain build: first the program alone, configured with the test
#    rig's CMake packages refused and built only from files of the packages
#    `scripts/setup.sh` installs for it (so that the program never comes to
#    need one of the rig's), then every benchmark, and the tests that only
#    it can judge (the soaks, the real-time tests' system-call trap, memory
#    under a flood, and how changes sound when heard live at a device).
# The clang build and the plain build begin at once, at a lower priority,
# and use what the sanitizer builds' tests leave of the processors.
# The sanitizer lines judge races and memory, never time: a sanitizer runs
# the code several times slower beside whatever else the machine runs, so
# the tests that listen to a live device assert there only what the code
# controls (the sound arrived, the change was applied), and judge clicks in
# the plain build (tests/support/Clicks.h).
# The tests that play through a JACK server or a PipeWire daemon in real
# time, and those on a private desktop (Xvfb, openbox, the file managers,
# whose calls are bounded in time), run after the others in two lines side
# by side, sound and desktops, each one test at a time, so that the suite's
# own load does not make a server miss its periods or a desktop late; the
# plain build's tests are a third line beside them (the one-minute soaks
# run in the plain build only), and the changes heard live run last, alone.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests

started=$SECONDS
# Each step's start: wall time so far, and the CPU time its commands took
# (user and system, every process), which says what a busier or idler
# machine would take.
step() {
  local t
  t=$(mktemp)
  times >"$t"
  echo "== $1 (at $((SECONDS - started)) s, CPU $(awk 'NR == 2 {
      split($1, u, "m"); split($2, s, "m"); printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$t") s)"
  rm -f "$t"
}
jobs=$(nproc)
serial='Jack|PipeWire|Soak|Desktop\.'
# The tests whose judgement is how a change sounds when heard live at a
# device, and the frame at which the monitor's sound arrives there (their
# sanitizer runs assert only that it arrived).
live='^(PlayerSwitchJack|MonitorSwitchJack)\.|^PlayerModelPipeWire\.ASwitchToAnotherSink|^AudioDuplexPipeWire\.AnImpulse'
# Every build keeps line tables only: sanitizer reports and debuggers still
# name files and lines, and the four build trees take a fraction of the disk
# (full debug information is most of an object file's size).
lean=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
echo "Free disk space: $(df -h --output=avail . | tail -n 1 | tr -d ' ')"

# The plain build of the last step. The whole suite runs in the sanitizer
# builds; the plain build's tests are those whose judgement needs the
# program as it ships: the one-minute soaks (the render callbacks' CPU
# time), the real-time tests' trap of system calls (a sanitizer's runtime
# makes calls of its own), the control port's memory under a flood (a
# sanitizer keeps freed memory aside), the program itself driven from
# outside on a private desktop, and the changes heard live at a device.
# Every benchmark is built.
plain=(-S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lean[@]}" -DQM_WERROR=ON)
# The program alone, as `scripts/run.sh` builds it on a machine without the
# test rig: a configure that would need GTest, Google Benchmark or
# libebur128 fails here, and so does a cache that found one of them.
rm -f build/program-alone.built
cmake --fresh --no-warn-unused-cli "${plain[@]}" -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
if grep -E '^(GTest|GMock|benchmark|EBUR128)[A-Za-z0-9_]*(_DIR|_FOUND)[:=]' build/CMakeCache.txt | grep -v NOTFOUND; then
  echo "The program's configure looked for a package only the tests use (above)"
  exit 1
fi
# Every file its build takes from outside the project (the headers its
# objects include, the libraries it links, the code generators) belongs to
# a package `scripts/setup.sh` installs for the program or to one of their
# dependencies: this machine has the test rig as well, which would hide a
# package that only the rig brings in.
program_packages() (
  set -euo pipefail
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  mapfile -t run < <(bash scripts/setup.sh --list)
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
    --no-enhances "${run[@]}" | sed -n 's/^<\{0,1\}\([^ :<>][^ :<>]*\).*/\1/p' | sort -u >"$tmp/closure"
  mapfile -t objects < <(ninja -C build -t inputs quillmarsh | grep '\.o$')
  { ninja -C build -t inputs quillmarsh; ninja -C build -t deps "${objects[@]}" | sed -n 's/^ \{4\}//p'; } |
    grep '^/' | grep -v -e "^$PWD/" -e "^$(pwd -P)/" | sort -u >"$tmp/files"
  # A path dpkg does not know as written is looked up through its links.
  xargs -r -a "$tmp/files" dpkg -S 2>/dev/null | grep -v '^diversion' >"$tmp/owners" || true
  sed 's/^.*: //' "$tmp/owners" | sort -u >"$tmp/found"
  comm -23 "$tmp/files" "$tmp/found" | xargs -r realpath -q -e >"$tmp/links" || true
  sort -u "$tmp/links" >"$tmp/resolved"
  xargs -r -a "$tmp/resolved" dpkg -S 2>/dev/null | grep -v '^diversion' >>"$tmp/owners" || true
  sed 's/^.*: //' "$tmp/owners" | sort -u >"$tmp/found"
  comm -23 "$tmp/resolved" "$tmp/found" | sed 's/$/ (no package)/' >"$tmp/outside"
  awk -F': ' 'NR == FNR { ok[$1]; next }
    { n = split($1, owner, ", "); fine = 0
      for (i = 1; i <= n; i++) { sub(/:[a-z0-9]+$/, "", owner[i]); if (owner[i] in ok) fine = 1 }
      if (!fine) print $2 " (" $1 ")" }' "$tmp/closure" "$tmp/owners" >>"$tmp/outside"
  if [ -s "$tmp/outside" ]; then
    echo "The program's build takes files that scripts/setup.sh does not install for it:"
    sort "$tmp/outside"
    exit 1
  fi
)
# Then the same tree with everything: the program's objects stay as they are.
program_alone() {
  cmake --build build --target quillmarsh && program_packages && touch build/program-alone.built
}
everything() {
  cmake "${plain[@]}" -DQM_BUILD_TESTS=ON -DQM_BUILD_BENCH=ON \
    -UCMAKE_DISABLE_FIND_PACKAGE_GTest -UCMAKE_DISABLE_FIND_PACKAGE_benchmark >/dev/null
  mapfile -t benches < <(ninja -C build -t targets all | sed -n 's#^bench/\(.*/\)\{0,1\}\(bench_[a-z0-9_]*\): .*#\2#p' | sort -u)
  plain_targets=(quillmarsh qm_soak_tests qm_playback_tests qm_monitor_tests qm_app_tests qm_platform_tests
    "${benches[@]}")
}
# The clang build and its fuzz runs, as one job (see below). The program and
# the test programs are only built here, so that code only GCC takes cannot
# come in unseen; they run in the other builds.
clang_step() {
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lean[@]}" \
    -DQM_FUZZ=ON -DQM_WERROR=ON -DQM_BUILD_APP=ON -DQM_BUILD_TESTS=ON -DQM_BUILD_BENCH=OFF >/dev/null
  cmake --build build-fuzz -j "$(( (jobs + 1) / 2 ))"
  # New inputs go to a scratch folder, never to fuzz/seeds.
  local run name log
  for run in riff_bext:100000 settings:30000 output_profile:50000 upmix_settings:50000 \
             pins:50000 audio_file_info:3000 riff_meta:20000 http_head:100000 \
             change_log_line:50000 stored_meta:50000; do
    name=${run%%:*}
    mkdir -p "$fuzz_scratch/$name"
    log="$fuzz_scratch/$name.log"
    if ! build-fuzz/fuzz/fuzz_"$name" -runs="${run##*:}" -timeout=20 -seed=1 \
         -artifact_prefix="$fuzz_scratch/" "$fuzz_scratch/$name" fuzz/seeds/"$name" >"$log" 2>&1; then
      cat "$log"
      return 1
    fi
    echo "fuzz_$name: $(tail -n 1 "$log")"
  done
}
fuzz_scratch=$(mktemp -d)
clang_log=$(mktemp)
stop_jobs() {
  local job
  for job in "${plain_build:-}" "${clang_job:-}"; do
    [ -z "$job" ] || kill -INT -- -"$job" 2>/dev/null || true
  done
  for job in "${tsan_pids[@]}" "${serial_pids[@]}"; do
    kill -INT "$job" 2>/dev/null || true
  done
}
tsan_pids=()
serial_pids=()
trap 'stop_jobs; rm -rf "$fuzz_scratch" "$clang_log"' EXIT

# The plain build and the clang job begin at once and run beside the
# sanitizer builds and their tests, at a lower priority (5): the tests'
# own programs, the JACK servers' and clients' real-time threads and the
# private desktops get the processors first, and the idle time of the
# tests that wait on real time goes to building. Not lower: a machine busy
# with background work of its own (at 10 or 19) would starve them for as
# long as that work runs. Each in a process group of its own, so that
# stopping it stops its compilers; the plain build is stopped once the
# sound servers' and desktops' tests are done, and finished at the normal
# priority (what was compiled stays compiled).
set -m
(unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
 renice -n 5 -p "$BASHPID" >/dev/null
 program_alone && everything && exec ninja -C build -j "$(( (jobs + 1) / 2 ))" "${plain_targets[@]}") \
  >/dev/null 2>&1 &
plain_build=$!
(unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
 renice -n 5 -p "$BASHPID" >/dev/null
 clang_step) >"$clang_log" 2>&1 &
clang_job=$!
set +m

step "ThreadSanitizer: code shared between threads"
tsan="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lean[@]}" -DQM_WERROR=ON \
  -DQM_TSAN=ON -DQM_BUILD_APP=ON -DQM_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan --target qm_rt_tests qm_spatial_tests qm_library_tests qm_platform_tests \
  qm_monitor_tests qm_analysis_tests qm_app_tests
# The programs below run side by side, each with its own log, shown when it
# fails (each judges races, not time; those on a JACK server start their own).
tsan_logs=()
tsan_run() {
  local log
  log=$(mktemp)
  TSAN_OPTIONS="$tsan" QT_QPA_PLATFORM=offscreen "$@" >"$log" 2>&1 &
  tsan_pids+=($!)
  tsan_logs+=("$log")
}
tsan_run build-tsan/tests/qm_rt_tests
# The upmix kernel with plans swapped while it runs.
tsan_run build-tsan/tests/qm_spatial_tests --gtest_filter='UpmixRealtime.*:UpmixKernel.*:Upmixer.*'
# The monitor's matrix node with configurations published while it renders.
tsan_run build-tsan/tests/qm_monitor_tests --gtest_filter='MatrixUnit*:MonitorChain*'
# The monitor's stream losing its output, its source and its server (the
# other stream tests move samples between clients, which the sanitizer
# cannot follow through the server).
tsan_run build-tsan/tests/qm_platform_tests --gtest_filter='AudioDuplexJack.Lost*'
# One catalog shared by writers and readers on several threads; metadata
# read by many threads at once, the asset reads on threads of their own;
# two rewrites of one file at once beside a reader; a scan with searches and
# facets beside it, and its reads running ahead of its writes; a search
# stopped from another thread; the full-text table rebuilt on the catalog's
# thread beside searches; appends and pulls of the change log on several
# threads, and two catalogs on one file pulling one log at once; a scan kept
# waiting by another program's lock.
tsan_run build-tsan/tests/qm_library_tests \
  --gtest_filter='Catalog.SharedBetweenThreads:Catalog.TransactionsAndTheLock:MetaIO.ManyThreadsAtOnce:RIFFMetaWrite.TwoRewritesAtOnceAndAReaderSeeOnlyWholeFiles:LibraryScanner.ScanAndSearchAtOnce:LibraryScanner.ReadsRunAheadOfTheWritesByFourBatches:CatalogSearch.AStoppedSearchEndsAtOnce:CatalogUpgrade.InTheBackground:WorkerPool.*:ChangeLog.ManyThreadsAppend:ChangeLog.TwoPullsOfOneRootAtOnce:ChangeLog.TwoCatalogsOnOneFilePullOneLogAtOnce:LibraryScanner.ALockedCatalogIsWaitedForOrReported'
tsan_run build-tsan/tests/qm_platform_tests --gtest_filter='AssetMetadata.*'
# Prepared FFTs handed between the analyses of several threads.
tsan_run build-tsan/tests/qm_analysis_tests --gtest_filter='RealFFT.*'
# The LV2 inserts' worker threads handing work and answers to the blocks.
tsan_run build-tsan/tests/qm_platform_tests --gtest_filter='Lv2Host.*'
# The audition player's loader thread and its hand-overs to the main thread,
# loads and starts overtaking each other, a device and the server lost
# mid-play (about 25 s); the library's writer queue, where a long team pull
# gives way to a save and to the model's end.
# (This build's app test program holds only the files of the suites run
# here and below: see tests/CMakeLists.txt.)
tsan_run build-tsan/tests/qm_app_tests --gtest_filter='Player*:LibraryLongPulls.*'
# The sound server (a JACK server, the PipeWire daemon) stopped and killed
# under the player, the editor and the monitor at once, and started again
# (about 20 s).
tsan_run build-tsan/tests/qm_app_tests --gtest_filter='*SoundServerLoss*'

# The runs above go on beside the next step's build: they judge races, not
# time, and wait on the sound servers much of theirs.
step "AddressSanitizer and UndefinedBehaviorSanitizer: the whole suite (its build beside the runs above)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lean[@]}" -DQM_WERROR=ON \
  -DQM_ASAN=ON -DQM_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan
tsan_failed=0
for i in "${!tsan_pids[@]}"; do
  if wait "${tsan_pids[$i]}"; then
    tail -n 1 "${tsan_logs[$i]}"
  else
    cat "${tsan_logs[$i]}"
    tsan_failed=1
  fi
  rm -f "${tsan_logs[$i]}"
done
tsan_pids=()
[ "$tsan_failed" = 0 ]

export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
ctest --test-dir build-asan --output-on-failure -j"$jobs" -E "$serial"
# Two lines of them side by side, each one test at a time: the sound
# servers' tests, and the private desktops' (which start no sound server);
# neither judges time, and each line alone keeps its own load low. Each line
# has its own log, shown whole when it fails.
serial_run() {
  local log
  log=$(mktemp)
  ctest --test-dir build-asan --output-on-failure "$@" >"$log" 2>&1 &
  serial_pids+=($!)
  serial_logs+=("$log")
}
serial_pids=()
serial_logs=()
serial_run -R 'Jack|PipeWire'
serial_run -R 'Desktop\.' -E 'Jack|PipeWire'
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

# Beside those two lines, a third: the plain build, ended at the normal
# priority (what was compiled stays compiled), then its tests one at a time.
# They judge what a sanitizer's runtime would spoil, none of it the wall
# clock: the render callbacks' own CPU time over the one-minute soaks, the
# real-time tests' trap of system calls, the control port's memory under a
# flood, and the program driven from outside on a private desktop.
renice -n 0 -g "$plain_build" >/dev/null 2>&1 || true
wait "$plain_build" || true
plain_build=
step "The plain build: the program alone, then the benchmarks, and what a sanitizer's runtime would spoil (beside the lines above)"
[ -f build/program-alone.built ] || program_alone
everything
cmake --build build --target "${plain_targets[@]}"
ctest --test-dir build --output-on-failure -R '^(RenderRealTime|MatrixUnitRealTime|MonitorChainRealTime|ControlServerFlood)\.'
ctest --test-dir build --output-on-failure -R "Soak|^AppEndToEndDesktop\\."

serial_failed=0
for i in "${!serial_pids[@]}"; do
  if wait "${serial_pids[$i]}"; then
    grep -E 'tests passed|Total Test time' "${serial_logs[$i]}"
  else
    cat "${serial_logs[$i]}"
    serial_failed=1
  fi
  rm -f "${serial_logs[$i]}"
done
serial_pids=()
[ "$serial_failed" = 0 ]

step "clang: the whole tree and the fuzz harnesses (begun at the start)"
renice -n 0 -g "$clang_job" >/dev/null 2>&1 || true
if wait "$clang_job"; then
  grep '^fuzz_' "$clang_log"
else
  cat "$clang_log"
  exit 1
fi
clang_job=
# Last and alone, how changes sound when heard live at a device: the one
# judgement here that other work on the machine can spoil (a change heard
# across a missed cycle is not judged).
step "The plain build: changes heard live"
ctest --test-dir build --output-on-failure -R "$live"
step "Done"
