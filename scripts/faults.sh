#!/usr/bin/env bash
# The fault suite: kills of the client or the server at random moments (each followed by a job
# that must print correctly), a soak of many jobs through one server, rounds of six jobs at
# once, and resource faults; seeded, so a run can be repeated, with its figures at the end.
# Every job prints the same five pages to a file; an output counts as correct when kvtdecode
# lists the same pages with the same digests as a reference run.
#
#   scripts/faults.sh [--kills N] [--jobs M] [--rounds R] [--seed S] [--build DIR]
#   scripts/faults.sh --short        # 10 kills, 100 jobs, 3 rounds (part of scripts/test.sh)
#
# Exits 1 when any check fails. Uses the programs of an existing build (default: build/).
set -uo pipefail
cd "$(dirname "$0")/.."

kills=100 jobs=1000 rounds=20 seed=17 build=build
while (($#)); do
  case $1 in
    --short) kills=10 jobs=100 rounds=3 ;;
    --kills) kills=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --seed) seed=$2; shift ;;
    --build) build=$2; shift ;;
    *) echo "faults: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
bin=$(cd "$build/bin" && pwd) || { echo "faults: no build in $build (cmake --build --preset default)" >&2; exit 2; }
for program in kvtsubmit kvcreplay.exe kvtdecode driver.ini; do
  [[ -e $bin/$program ]] || { echo "faults: $bin/$program missing" >&2; exit 2; }
done
RANDOM=$seed

work=$(mktemp -d /tmp/kvt-faults-XXXXXX)
objects=$(mktemp -d /dev/shm/kvt-faults-XXXXXX)
mounts=()
cleanup() {
  for pid in $(server_pids); do kill -KILL "$pid" 2>/dev/null; done
  local mount
  for mount in "${mounts[@]}"; do umount "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null; done
  chmod -R u+rwx "$work" 2>/dev/null
  rm -rf "$work" "$objects"
}
trap cleanup EXIT
export KVT_OBJECT_DIR=$objects TMPDIR=$work/ PATH="$bin:$PATH"
spool=$work/spool
mkdir -m 700 "$spool"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
now_ms() { date +%s%3N; }

# The replay servers of this run: the processes of the server program with this run's objects.
server_pids() {
  local pid
  for pid in $(pgrep -f 'kvcreplay\.exe|kvtreplay' 2>/dev/null); do
    { tr '\0' '\n' < "/proc/$pid/environ"; } 2>/dev/null | grep -qx "KVT_OBJECT_DIR=$objects" && echo "$pid"
  done
}
wait_no_server() {
  local tries=0
  while [[ -n $(server_pids) ]] && ((tries++ < 300)); do sleep 0.05; done
}

# The job: settings with two pages a sheet, five pages.
kvtsubmit --make-settings "$work/settings" --ini "$bin/driver.ini" --pages-per-sheet 2 \
  >/dev/null 2>&1 || { echo "faults: cannot make the settings piece" >&2; exit 1; }
pages=()
for n in 1 2 3 4 5; do
  { head -c 372 /dev/zero; for line in $(seq 1 100); do echo "page $n, line $line"; done; } > "$work/page$n"
  pages+=("$work/page$n")
done
submit() {  # submit OUTPUT [kvtsubmit arguments...]: the job to OUTPUT
  local output=$1
  shift
  kvtsubmit --ini "$bin/driver.ini" --spool "$spool" --output "$output" "$@" \
    "$work/settings" "${pages[@]}"
}
digests() { kvtdecode --json "$1" 2>/dev/null | grep -o '"sha256":"[0-9a-f]*"' | tr '\n' ' '; }
submit "$work/reference.prn" 2>"$work/err" || { cat "$work/err"; exit 1; }
# The shortest of three jobs through the running server is the window the kill moments are
# drawn from, so that kills land while jobs run (on a machine busy with other work too).
jobMs=""
for timed in 1 2 3; do
  start=$(now_ms)
  submit "$work/timed.prn" 2>"$work/err" || { cat "$work/err"; exit 1; }
  took=$(($(now_ms) - start))
  [[ -z $jobMs ]] || ((took < jobMs)) && jobMs=$took
done
((jobMs > 0)) || jobMs=1
reference=$(digests "$work/reference.prn")
[[ -n $reference ]] || { echo "faults: the reference output lists no page" >&2; exit 1; }
correct() { [[ -s $1 && $(digests "$1") == "$reference" ]]; }

leftovers() {  # leftovers SPOOL...: files of jobs in the spool folders, and object files
  local files=0 folder
  for folder in "$@"; do
    [[ -n $folder ]] || continue
    files=$((files + $(find "$folder" -maxdepth 1 -type f \( -name 'KV*.TMP' -o -name 'DSP*.TMP' \) | wc -l)))
  done
  echo $((files + $(find "$objects" -maxdepth 1 -type f | wc -l)))
}

partial_outputs() {  # partial_outputs FOLDER...: hidden partial outputs (".NAME.kvt-XXXXXX") left
  local folder files=0
  for folder in "$@"; do
    [[ -d $folder ]] && files=$((files + $(find "$folder" -maxdepth 1 -name '.*.kvt-*' | wc -l)))
  done
  echo "$files"
}

running() {  # running PID: the process exists and has not ended (no zombie)
  local stat
  { read -r stat < "/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}

echo "== $kills kills of the client or the server at random moments within a job's $jobMs ms (seed $seed)"
worst=0 total=0 clientKills=0 serverKills=0 midJob=0
mkfifo "$work/never"
exec 9<>"$work/never"  # never written: reading it with a time-out is a pause
for ((i = 1; i <= kills; i++)); do
  rm -f "$work/killed.prn"
  # Looked up before: the look takes longer than a job. The previous job's server still runs.
  known=$(server_pids)
  # kvtsubmit itself in the background (not a function's subshell, which a kill would miss).
  kvtsubmit --ini "$bin/driver.ini" --spool "$spool" --output "$work/killed.prn" \
    "$work/settings" "${pages[@]}" 2>/dev/null &
  client=$!
  at=$((RANDOM % jobMs))
  printf -v fraction '%03d' $((at % 1000))
  read -rt "$((at / 1000)).$fraction" -u 9  # a pause without a process of its own
  # A kill lands in mid-job when the client has not ended by then.
  if ((RANDOM % 2)); then
    running "$client" && midJob=$((midJob + 1))
    kill -KILL "$client" 2>/dev/null
    clientKills=$((clientKills + 1))
  else
    for pid in ${known:-$(server_pids)}; do kill -KILL "$pid" 2>/dev/null; done
    running "$client" && midJob=$((midJob + 1))
    serverKills=$((serverKills + 1))
  fi
  start=$(now_ms)
  rm -f "$work/next.prn"
  if ! submit "$work/next.prn" 2>"$work/err"; then
    fail "kill $i: the next job failed: $(cat "$work/err")"
  elif ! correct "$work/next.prn"; then
    fail "kill $i: the next job's output differs"
  fi
  took=$(($(now_ms) - start))
  total=$((total + took))
  ((took > worst)) && worst=$took
  wait "$client"
done 2>/dev/null  # bash reports each killed client
# Six at once afterwards.
for k in 1 2 3 4 5 6; do submit "$work/six$k.prn" 2>/dev/null & done
sixFailed=0
wait
for k in 1 2 3 4 5 6; do correct "$work/six$k.prn" || sixFailed=$((sixFailed + 1)); done
((sixFailed == 0)) || fail "six jobs after the kills: $sixFailed failed"
wait_no_server
partials=$(partial_outputs "$work")
((partials == 0)) || fail "the kills left $partials partial outputs: $(find "$work" -maxdepth 1 -name '.*.kvt-*' | tr '\n' ' ')"
echo "kills: $clientKills of the client, $serverKills of the server, $midJob of them while the killed job ran; next job: $((total / (kills > 0 ? kills : 1))) ms on average, $worst ms at worst; six at once afterwards: $((6 - sixFailed))/6; files left: $(leftovers "$spool") (swept at the end); partial outputs left: $partials"

echo "== soak: $jobs jobs through one server"
sample() {  # rss_kB fds threads of a server
  local pid=$1
  echo "$(awk '/VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null) $(ls "/proc/$pid/fd" 2>/dev/null | wc -l) $(awk '/Threads/ {print $2}' "/proc/$pid/status" 2>/dev/null)"
}
# A job of its own keeps the server running through the soak: its last piece is a pipe.
mkfifo "$work/hold"
kvtsubmit --ini "$bin/driver.ini" --spool "$spool" --output "$work/held.prn" \
  "$work/settings" "$work/hold" 2>/dev/null &
holder=$!
exec 8>"$work/hold"
first="" servers="" bad=0
for ((j = 1; j <= jobs; j++)); do
  rm -f "$work/soak.prn"
  if ! submit "$work/soak.prn" 2>"$work/err" || ! correct "$work/soak.prn"; then
    bad=$((bad + 1))
  fi
  pid=$(server_pids | head -1)
  [[ -n $pid && " $servers " != *" $pid "* ]] && servers="$servers $pid"
  [[ -z $first && -n $pid ]] && first="$(sample "$pid")"
done
last=$(sample "$pid")
{ head -c 372 /dev/zero; echo "held page"; } >&8
exec 8>&-
wait "$holder" 2>/dev/null
((bad == 0)) || fail "soak: $bad of $jobs jobs failed or printed wrongly"
read -r rss0 fd0 th0 <<<"$first"
read -r rss1 fd1 th1 <<<"$last"
nservers=$(wc -w <<<"$servers")
((nservers == 1)) || fail "soak: $nservers servers served it"
((fd1 <= fd0 + 2)) || fail "soak: the server's descriptors grew from $fd0 to $fd1"
echo "soak: $((jobs - bad))/$jobs correct; servers: $nservers; RSS $rss0 -> $rss1 kB, descriptors $fd0 -> $fd1, threads $th0 -> $th1 (after the first job and after the last)"

echo "== $rounds rounds of six jobs at once"
roundsBad=0
for ((r = 1; r <= rounds; r++)); do
  for k in 1 2 3 4 5 6; do rm -f "$work/round$k.prn"; submit "$work/round$k.prn" 2>"$work/round$k.err" & done
  wait
  for k in 1 2 3 4 5 6; do
    correct "$work/round$k.prn" && continue
    roundsBad=$((roundsBad + 1))
    echo "round $r, job $k: $(tail -1 "$work/round$k.err")"
  done
done
((roundsBad == 0)) || fail "rounds: $roundsBad jobs failed or printed wrongly"
echo "rounds: $((6 * rounds - roundsBad))/$((6 * rounds)) correct"

echo "== outputs"
# A FIFO whose reader starts only after kvtsubmit told the job's id (as `cat fifo | nc printer
# 9100` started by hand): the server's open finds no reader at first and must find it later.
late_reader() {
  local fifo=$work/late.fifo job status start tries=0
  rm -f "$fifo" "$work/late.prn"
  mkfifo "$fifo"
  start=$(now_ms)
  submit "$fifo" 2>"$work/err" &
  job=$!
  until grep -q '^kvtsubmit: job ' "$work/err" 2>/dev/null || ((tries++ > 400)); do sleep 0.05; done
  sleep 0.3  # the server has tried its first open meanwhile
  cat "$fifo" > "$work/late.prn" &
  local reader=$!
  wait "$job"
  status=$?
  # A reader still blocked in its open (the job gave up on it) is let go by a writer that comes
  # and goes.
  exec 7<>"$fifo"
  exec 7<&-
  wait "$reader"
  echo "a reader that comes late: exit $status after $(($(now_ms) - start)) ms, output $(correct "$work/late.prn" && echo correct || echo wrong)"
  ((status == 0)) || fail "a reader that comes late: exit $status: $(tail -1 "$work/err")"
  correct "$work/late.prn" || fail "a reader that comes late: the output differs"
}
# A job into a FIFO that its reader opened and never reads (within a long stall limit), and a
# file job beside it that must print as fast as alone; then the reader reads and the stalled
# job prints too.
stalled_beside() {
  local fifo=$work/stalled.fifo stalled status start took n tries=0
  wait_no_server
  rm -f "$fifo" "$work/stalled.prn"
  mkfifo "$fifo"
  exec 5<>"$fifo"  # a reader that reads nothing
  # Pages larger than the FIFO holds, so that the job stalls on its first one.
  local big=()
  for n in 1 2 3; do
    { head -c 372 /dev/zero; head -c 120000 /dev/zero | tr '\0' "$n"; } > "$work/big$n"
    big+=("$work/big$n")
  done
  KVT_STALL_LIMIT_SECONDS=600 kvtsubmit --ini "$bin/driver.ini" --spool "$spool" \
    --output "$fifo" "$work/settings" "${big[@]}" 2>"$work/stalled.err" 5<&- &
  stalled=$!
  until grep -q '^kvtsubmit: job ' "$work/stalled.err" 2>/dev/null || ((tries++ > 400)); do sleep 0.05; done
  sleep 0.5  # the server fills the FIFO meanwhile and waits for room
  rm -f "$work/beside.prn"
  start=$(now_ms)
  KVT_STALL_LIMIT_SECONDS=600 timeout 60 kvtsubmit --ini "$bin/driver.ini" --spool "$spool" \
    --output "$work/beside.prn" "$work/settings" "${pages[@]}" 2>"$work/err" 5<&-
  status=$?
  took=$(($(now_ms) - start))
  # The reader that reads, opened here before fd 5 goes, so that the FIFO never lacks one.
  exec 6<"$fifo"
  cat <&6 > "$work/stalled.prn" 5<&- 6<&- &
  exec 5<&- 6<&-
  wait "$stalled"
  local stalledStatus=$?
  wait
  echo "a stalled output beside a file job: the file job exit $status in $took ms (alone: $jobMs ms); the stalled job exit $stalledStatus once read"
  ((status == 0)) || fail "a stalled output beside a file job: the file job exit $status: $(tail -1 "$work/err")"
  correct "$work/beside.prn" || fail "a stalled output beside a file job: the file job's output differs"
  ((stalledStatus == 0)) || fail "a stalled output beside a file job: the stalled job exit $stalledStatus: $(tail -1 "$work/stalled.err")"
  ((took < 10 * jobMs + 2000)) || fail "a stalled output beside a file job: the file job took $took ms (alone: $jobMs ms)"
  wait_no_server  # the next server runs with the usual stall limit
}
late_reader
stalled_beside

echo "== resource faults"
wait_no_server
resource() {  # resource WHAT EXPECTED_EXIT STATUS [FOLDER]: the exit code, the line the user reads, what is left
  local what=$1 expected=$2 status=$3 folder=${4:-}
  local line left=0
  line=$(tail -1 "$work/err")
  [[ -n $folder ]] && left=$(find "$folder" -type f ! -name filler | wc -l)
  printf '%-40s exit %s, %s file(s) left, "%s"\n' "$what:" "$status" "$left" "$line"
  [[ $status == "$expected" ]] || fail "$what: exit $status, expected $expected"
  [[ -n $line ]] || fail "$what: nothing told"
  ((left == 0)) || fail "$what: left $(find "$folder" -type f ! -name filler | tr '\n' ' ')"
}
skipped() { printf '%-40s skipped (needs root to mount a small file system)\n' "$1:"; }
# A small file system of its own for a fault (root only): mounted on a new folder DIR.
small_fs() {  # small_fs DIR SIZE
  mkdir -m 700 "$1" || return 1
  (($(id -u) == 0)) && mount -t tmpfs -o "size=$2,mode=700" tmpfs "$1" 2>/dev/null || return 1
  mounts+=("$1")
}
fill() { cat /dev/zero > "$1/filler" 2>/dev/null; }  # fill DIR: no byte more fits

submit /dev/full 2>"$work/err"
resource "output on a full device (/dev/full)" 1 $?
if small_fs "$work/outfs" "$(( ($(stat -c %s "$work/reference.prn") / 2 / 4096 + 1) * 4096 ))"; then
  submit "$work/outfs/out.prn" 2>"$work/err"
  resource "output larger than its file system" 1 $? "$work/outfs"
else
  skipped "output larger than its file system"
fi
if small_fs "$work/fullfs" 1m; then
  mkdir -m 700 "$work/fullfs/spool"
  fill "$work/fullfs"
  submit "$work/full.prn" --spool "$work/fullfs/spool" 2>"$work/err"
  resource "spool folder full" 1 $? "$work/fullfs"
  rm -f "$work/fullfs/filler"
else
  skipped "spool folder full"
fi
# The job waits on a pipe for its last page while the fault is made.
pipe_job() {  # pipe_job SPOOL FAULT_COMMAND
  rm -f "$work/slow"
  mkfifo "$work/slow"
  kvtsubmit --ini "$bin/driver.ini" --spool "$1" --output "$work/fault.prn" \
    "$work/settings" "$work/page1" "$work/slow" 2>"$work/err" &
  local job=$!
  exec 7>"$work/slow"
  eval "$2"
  { head -c 372 /dev/zero; echo "last page"; } >&7
  exec 7>&-
  wait "$job"
}
# Made read-only in mid-job. As root, who writes anyway, the spool folder's own file system is
# remounted read-only; that needs no file open for writing on it, so the server is stopped
# (SIGSTOP) before it takes the job, and the remount waits until the client has written the
# job's record and pieces.
ro_fault() {  # ro_fault MOUNTPOINT SPOOL
  rm -f "$work/hold"
  mkfifo "$work/hold"
  kvtsubmit --ini "$bin/driver.ini" --spool "$spool" --output "$work/holder.prn" \
    "$work/settings" "$work/hold" 2>/dev/null &
  local holder=$! server job files tries=0
  exec 6>"$work/hold"  # the holder has a server that serves
  server=$(server_pids)
  kill -STOP $server
  kvtsubmit --ini "$bin/driver.ini" --spool "$2" --output "$work/fault.prn" \
    "$work/settings" "${pages[@]}" 2>"$work/err" &
  job=$!
  files=()
  while ((${#files[@]} < 8)) && ((tries++ < 400)); do  # 2 reserved names and 6 pieces
    sleep 0.05
    shopt -s nullglob
    files=("$2"/KVP*.TMP)
    shopt -u nullglob
  done
  until mount -o remount,ro "$1" 2>/dev/null; do ((tries++ < 400)) || break; sleep 0.05; done
  kill -CONT $server
  wait "$job"
  local status=$?
  { head -c 372 /dev/zero; echo "held page"; } >&6
  exec 6>&-
  wait "$holder" 2>/dev/null
  mount -o remount,rw "$1"
  return $status
}
if small_fs "$work/rofs" 1m; then
  mkdir -m 700 "$work/rofs/spool"
  ro_fault "$work/rofs" "$work/rofs/spool"
  # Nothing can be removed from a read-only folder: the next job there sweeps what is left.
  resource "spool folder made read-only in mid-job" 1 $?
  roSpool=$work/rofs/spool
elif (($(id -u) != 0)); then
  pipe_job "$spool" 'chmod 500 "$spool"'
  status=$?
  chmod 700 "$spool"
  resource "spool folder made read-only in mid-job" 1 $status
  roSpool=""
else
  skipped "spool folder made read-only in mid-job"
  roSpool=""
fi
# In a spool folder of its own, so that what the kills left there does not count.
mkdir -m 700 "$work/deleting"
pipe_job "$work/deleting" 'rm -f "$work/deleting"/KVP*.TMP'
resource "pieces deleted in mid-job" 1 $? "$work/deleting"
[[ -e $work/fault.prn ]] && fail "a failed job left its output file"
wait_no_server
submit "$work/after.prn" 2>/dev/null || fail "the job after the resource faults failed"

echo "== jobs that stall and jobs that wait"
wait_no_server
# The job-control module's second page call never returns. Each case has a server of its own
# (the stall limit is one of the settings a client must share with its server).
stall_case() {  # stall_case NAME: a spool folder of the case's own
  mkdir -m 700 "$work/$1"
  wait_no_server
}
stall_case blocked
start=$(now_ms)
KVT_JC_BLOCK_PAGE=2 KVT_STALL_LIMIT_SECONDS=0.5 submit "$work/blocked.prn" --spool "$work/blocked" 2>"$work/err"
status=$?
took=$(($(now_ms) - start))
resource "a blocking module ($took ms, limit 500)" 1 $status "$work/blocked"
grep -q "made no progress" "$work/err" || fail "a blocking module: the line does not say what stalled"
((took <= 1500 + 2000)) || fail "a blocking module: failed after $took ms, not within 3 x the limit"
[[ -e $work/blocked.prn ]] && fail "a blocking module: the job left its output file"

stall_case cancelled
KVT_JC_BLOCK_PAGE=2 KVT_STALL_LIMIT_SECONDS=60 submit "$work/cancelled.prn" --spool "$work/cancelled" \
  2>"$work/err" &
job=$! id="" tries=0
until [[ -n $id ]] || ((tries++ > 400)); do
  sleep 0.05
  id=$(kvtq --json 2>/dev/null | grep '"pages_printed":[1-9]' | grep -o '"id":"[^"]*"' | cut -d'"' -f4)
done
start=$(now_ms)
[[ -n $id ]] && kvtcancel "$id" 2>>"$work/err"
wait "$job"
status=$?
took=$(($(now_ms) - start))
resource "a blocking module, cancelled ($took ms)" 3 $status "$work/cancelled"
((took <= 1000)) || fail "a blocking module, cancelled: the cancel took $took ms"
[[ -e $work/cancelled.prn ]] && fail "a blocking module, cancelled: the job left its output file"

# Six jobs hold the six worker slots, each with a page larger than a pipe holds and its FIFO
# open and unread; a seventh waits for a slot, is listed as waiting, and is cancelled. Then the
# six are read and must print whole.
stall_case waiting
{ head -c 372 /dev/zero; head -c 300000 /dev/zero | tr '\0' 'x'; } > "$work/bigpage"
closeHeld=""
for k in 1 2 3 4 5 6; do
  rm -f "$work/held$k.fifo"
  mkfifo "$work/held$k.fifo"
  eval "exec $((20 + k))<>\"$work/held$k.fifo\""  # open, never read until the end
  closeHeld+=" $((20 + k))<&-"
  eval "kvtsubmit --ini \"$bin/driver.ini\" --spool \"$work/waiting\" --output \"$work/held$k.fifo\" \
    \"$work/settings\" \"$work/bigpage\" 2>\"$work/held$k.err\" $closeHeld &"
  held[k]=$!
done
# The seventh comes once the six hold the slots (six listed, none waiting), so that it waits.
tries=0
until (($(kvtq --json 2>/dev/null | grep -vc '"state":"waiting"') == 6)) || ((tries++ > 400)); do
  sleep 0.05
done
submit "$work/seventh.prn" --spool "$work/waiting" 2>"$work/err" &
seventh=$! id="" tries=0
until [[ -n $id ]] || ((tries++ > 400)); do
  sleep 0.05
  id=$(kvtq --json 2>/dev/null | grep '"state":"waiting"' | grep -o '"id":"[^"]*"' | cut -d'"' -f4)
done
[[ -n $id ]] || fail "seven jobs: no job was listed as waiting"
[[ -n $id ]] && kvtcancel "$id" 2>>"$work/err"
wait "$seventh"
waitingStatus=$?
[[ -e $work/seventh.prn ]] && fail "seven jobs: the cancelled waiting job printed"
heldGood=0
for k in 1 2 3 4 5 6; do
  # A reader of its own first, opened here so that the FIFO never lacks one (what the pipe
  # holds already is read too; it holds none of the other FIFOs open), then this FIFO's hold
  # goes.
  exec 30<"$work/held$k.fifo"
  eval "cat <&30 > \"$work/held$k.prn\" 30<&- $closeHeld &"
  reader=$!
  eval "exec 30<&- $((20 + k))<&-"
  wait "${held[k]}"
  heldStatus=$?
  wait "$reader"
  ((heldStatus == 0)) && kvtdecode "$work/held$k.prn" >/dev/null 2>&1 && heldGood=$((heldGood + 1))
done
resource "seven jobs, the waiting one cancelled" 3 $waitingStatus "$work/waiting"
echo "seven jobs: the six that held the slots printed whole: $heldGood/6"
((heldGood == 6)) || fail "seven jobs: $((6 - heldGood)) of the six did not print whole"
wait_no_server

echo "== sweeps"
# A job's files stay while they are younger than the sweep's grace (10 s): wait it out, then one
# job sweeps its spool folder and its new server the object folder.
wait_no_server
before=$(leftovers "$spool" "$roSpool" "$work/deleting")
sleep 10
submit "$work/sweep.prn" 2>/dev/null || fail "the sweeping job failed"
[[ -n $roSpool ]] && { submit "$work/sweep.prn" --spool "$roSpool" 2>/dev/null || fail "the sweeping job in $roSpool failed"; }
wait_no_server
after=$(leftovers "$spool" "$roSpool" "$work/deleting")
((after == 0)) || fail "$after files left after the sweeps: $(ls "$spool" $roSpool "$objects" | tr '\n' ' ')"
partials=$(partial_outputs "$work" "$work/outfs")
((partials == 0)) || fail "$partials partial outputs left beside the outputs"
echo "files left by the kills and faults: $before before the sweeps, $after after; partial outputs left: $partials"

if ((failures)); then
  echo "faults: $failures check(s) failed"
  exit 1
fi
echo "faults: every check passed"
