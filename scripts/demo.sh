#!/usr/bin/env bash
# The main job: builds kvt, then submits a print job through kvtsubmit to a replay server that
# kvtsubmit starts, and shows what the server did. Until the despooler lands, the driver's INI
# names the recording despooler of the test suite, which logs every call it receives.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)"

bin="$PWD/build/bin"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "== foundation: module directory, signed spool file, error notice"
KVT_MESSAGE_REPORT="$work/notice-report" build/bin/kvtdemo build/bin

echo "== a print job: settings piece and two pages, printed to a file"
mkdir -m 700 "$work/driver" "$work/spool" "$work/objects"
ln -s "$bin/libkvt_recording_despooler.so" "$bin/kvtmsg" "$work/driver/"
printf '[User Mode Printer Driver Information]\nUMDModule95=libkvt_recording_despooler.so\nDispMsgModule=kvtmsg\n' \
  > "$work/driver/DRIVER.INI"
export PATH="$bin:$PATH" KVT_OBJECT_DIR="$work/objects" KVT_RECORDING_LOG="$work/recording.log"
kvtsubmit --make-settings "$work/settings.bin" --ini "$work/driver/DRIVER.INI"
head -c 4096 /dev/urandom > "$work/page1"
head -c 4096 /dev/urandom > "$work/page2"
kvtsubmit --ini "$work/driver/DRIVER.INI" --output "$work/job.prn" --spool "$work/spool" \
  --document "demo job" "$work/settings.bin" "$work/page1" "$work/page2"
echo "== what the replay server asked of the despooler:"
cat "$work/recording.log"; echo
