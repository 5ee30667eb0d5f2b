#!/usr/bin/env bash
# The main job: builds kvt, then prints a real job — five pages, two on a sheet, sheets in
# reverse order, two collated copies — through kvtsubmit, the replay server it starts, the
# despooler, the output channel and the substitute modules of the sample driver into a file,
# and lists that file with kvtdecode.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)" --target \
  kvtdemo kvtsubmit kvtreplay kvtdespool kvtout kvtjc kvtres kvtform kvtjoblang kvtmsg kvtdecode

bin="$PWD/build/bin"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "== foundation: module directory, signed spool file, error notice"
KVT_MESSAGE_REPORT="$work/notice-report" build/bin/kvtdemo build/bin

echo
echo "== a print job: 5 pages, 2 per sheet, reverse order, 2 collated copies, printed to a file"
mkdir -m 700 "$work/spool" "$work/objects" "$work/system"
# A private object namespace and system folder, so that the demo touches nothing of the machine.
export PATH="$bin:$PATH" KVT_OBJECT_DIR="$work/objects" KVT_SYSTEM_FOLDER="$work/system"
# Model 1 is a model of the sample driver's resource module.
kvtsubmit --make-settings "$work/settings" --ini "$bin/driver.ini" --model 1 \
  --pages-per-sheet 2 --reverse --copies 2 --collate
pages=()
for n in 1 2 3 4 5; do
  # A page piece: room for the 372-byte page header, then the page data.
  { head -c 372 /dev/zero; for line in $(seq 1 200); do echo "page $n, line $line"; done; } \
    > "$work/page$n"
  pages+=("$work/page$n")
done
kvtsubmit --ini "$bin/driver.ini" --output "$work/job.prn" --spool "$work/spool" \
  --document "demo job" "$work/settings" "${pages[@]}"
echo "kvtsubmit: done; $(wc -c < "$work/job.prn") bytes in the output file," \
  "$(find "$work/spool" -type f | wc -l) files left in the spool folder"

echo
echo "== kvtdecode of the output file:"
kvtdecode "$work/job.prn"

echo
echo "== the printed pages by their data (the digest of each page file after its header):"
declare -A page_of
for n in 1 2 3 4 5; do
  page_of[$(tail -c +373 "$work/page$n" | sha256sum | cut -d' ' -f1)]="page$n"
done
order=()
while IFS= read -r line; do
  case "$line" in
    *'"event":"page"'*'"name":null'*) order+=("blank") ;;
    *'"event":"page"'*) digest=${line##*\"sha256\":\"}; order+=("${page_of[${digest%%\"*}]:-?}") ;;
    *'"event":"open"'*) order+=("[settings") ;;
    *'"event":"close"'*) order+=("]") ;;
  esac
done < <(kvtdecode --json "$work/job.prn")
echo "${order[*]}"
echo "(expected: [settings page5 blank page3 page4 page1 page2 ] twice: the sheets (5, blank)," \
  "(3, 4), (1, 2), once per copy)"
