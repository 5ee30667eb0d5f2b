#!/usr/bin/env bash
# The main job: builds kvt, then prints a real job — five pages, two on a sheet, sheets in
# reverse order, two collated copies — through kvtsubmit, the replay server it starts, the
# despooler, the output channel and the substitute modules of the sample driver into a file,
# and lists that file with kvtdecode; then prints the same job to a CUPS queue of a private
# scheduler (where cupsd can be started), whose network printer is a small program of the demo,
# and sends it as a job bundle with lp over IPP/TCP to a kvt queue of the same scheduler.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)" --target \
  kvtdemo kvtsubmit kvtreplay kvtdespool kvtout kvtjc kvtres kvtform kvtjoblang kvtmsg kvtdecode \
  kvtdemoprinter kvtcupsfilter

bin="$PWD/build/bin"
work="$(mktemp -d)"
cupsd_pid=
trap '[ -z "$cupsd_pid" ] || { kill "$cupsd_pid"; wait "$cupsd_pid"; } 2>/dev/null; rm -rf "$work"' EXIT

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
# The pages of a job stream in their order, named by their data.
printed_pages() {
  local order=() line digest
  while IFS= read -r line; do
    case "$line" in
      *'"event":"page"'*'"name":null'*) order+=("blank") ;;
      *'"event":"page"'*) digest=${line##*\"sha256\":\"}; order+=("${page_of[${digest%%\"*}]:-?}") ;;
      *'"event":"open"'*) order+=("[settings") ;;
      *'"event":"close"'*) order+=("]") ;;
    esac
  done < <(kvtdecode --json "$1")
  echo "${order[*]}"
}
printed_pages "$work/job.prn"
echo "(expected: [settings page5 blank page3 page4 page1 page2 ] twice: the sheets (5, blank)," \
  "(3, 4), (1, 2), once per copy)"

# The scheduler's ServerBin: CUPS's own backends and filters, and kvt's filter with the replay
# server and the sample driver beside it, copied so that CUPS's filter user reaches them
# whatever the modes of this folder.
make_server_bin() {
  local bin=$1 file
  mkdir -p "$bin/filter"
  ln -s /usr/lib/cups/backend "$bin/backend"
  ln -s /usr/lib/cups/daemon "$bin/daemon"
  ln -s /usr/lib/cups/filter/* "$bin/filter/"
  for file in kvtcupsfilter libkvtplatform.so libkvtplatform_cups.so driver.ini kvtdespool.so \
      kvtout.so kvtjc.so kvtres.so kvtjoblang.so kvtform.so kvtmsg K_STAT32.DLL kvtbanner; do
    cp "build/bin/$file" "$bin/filter/"
  done
  cp build/bin/kvtreplay "$bin/filter/kvcreplay.exe"
}

# A private CUPS scheduler of the demo's own (its own folders and socket, no browsing), a raw
# queue whose device is the demo's network printer, and a printer file that names the queue.
print_to_cups() {
  local cupsd r port printer_pid
  cupsd=$(command -v cupsd || echo /usr/sbin/cupsd)
  [ -x "$cupsd" ] || { echo "(no cupsd on this machine)"; return 1; }
  r="$work/cups"
  # The scheduler's backends run as another user: they must pass through to its spool folder.
  chmod 711 "$work"
  mkdir -p "$r/etc" "$r/spool/tmp" "$r/cache" "$r/state" "$r/log"
  printf '%s\n' "LogLevel warn" "Listen $r/cups.sock" "Browsing No" "WebInterface No" \
    "DefaultAuthType None" "<Location />" "Order allow,deny" "Allow from all" "</Location>" \
    "<Policy default>" "<Limit All>" "Order deny,allow" "</Limit>" "</Policy>" \
    > "$r/etc/cupsd.conf"
  printf '%s\n' "ServerRoot $r/etc" "RequestRoot $r/spool" "TempDir $r/spool/tmp" \
    "CacheDir $r/cache" "StateDir $r/state" "AccessLog $r/log/access_log" \
    "ErrorLog $r/log/error_log" "PageLog $r/log/page_log" "FileDevice Yes" \
    "ServerBin $r/serverbin" > "$r/etc/cups-files.conf"
  make_server_bin "$r/serverbin"
  # kvt's MIME type, for the kvt queue below.
  cp cups/kvt.types "$r/etc/"
  export CUPS_SERVER="$r/cups.sock"
  running() { [[ $(lpstat -r 2>/dev/null) == *"is running"* ]]; }  # lpstat -r exits 0 either way
  # Also on a TCP port of 127.0.0.1, as other machines reach a print server; a port found taken
  # is tried again with another.
  for _ in 1 2 3 4 5; do
    tcp_port=$((20000 + RANDOM % 40000))
    sed -i '/^Listen 127/d' "$r/etc/cupsd.conf"
    echo "Listen 127.0.0.1:$tcp_port" >> "$r/etc/cupsd.conf"
    "$cupsd" -f -c "$r/etc/cupsd.conf" -s "$r/etc/cups-files.conf" >/dev/null 2>&1 &
    cupsd_pid=$!
    for _ in $(seq 100); do running && break; sleep 0.05; done
    running || { echo "(cupsd could not be started here)"; return 1; }
    [[ $(CUPS_SERVER=127.0.0.1:$tcp_port lpstat -r 2>/dev/null) == *"is running"* ]] && break
    kill "$cupsd_pid"; wait "$cupsd_pid" 2>/dev/null; cupsd_pid=
  done
  [ -n "$cupsd_pid" ] || { echo "(cupsd found no free TCP port)"; return 1; }

  coproc printer { kvtdemoprinter "$work/cups-job.prn"; }
  printer_pid=$printer_PID
  read -r port <&"${printer[0]}"
  if ! lpadmin -p kvtdemo -E -v "socket://127.0.0.1:$port" -m raw >/dev/null 2>&1; then
    echo "(lpadmin could not add the queue)"
    kill "$printer_pid"
    return 1
  fi
  printf '[kvtdemo]\r\nCupsDestination=kvtdemo\r\n' > "$work/printers.ini"
  # An object namespace of its own, so that a server started now, with the scheduler and the
  # printer file in its environment, takes the job.
  mkdir -m 700 "$work/objects-cups"
  KVT_OBJECT_DIR="$work/objects-cups" KVT_PRINTERS="$work/printers.ini" \
    kvtsubmit --printer kvtdemo --spool "$work/spool" --document "demo job" \
    "$work/settings" "${pages[@]}"
  wait "$printer_pid" || { echo "(the document did not reach the queue's printer)"; return 1; }
  echo "kvtsubmit: done; the queue's network printer received" \
    "$(wc -c < "$work/cups-job.prn") bytes"
  lpstat -W completed -o kvtdemo
  kvtdecode "$work/cups-job.prn" | tail -n 1
  printed_pages "$work/cups-job.prn"
  echo "(expected: the same pages in the same order as printed to the file)"
  send_bundle_with_lp
}

# The same job as one file, a job bundle, sent with lp over IPP/TCP (as from another machine)
# to a kvt queue of the scheduler: its PPD runs kvt's filter, which prints the bundle through a
# replay server of its own and sends the printer's bytes to the queue's network printer.
send_bundle_with_lp() {
  local port printer_pid
  echo
  echo "== the same job as a bundle, sent with lp over IPP/TCP to a kvt queue of the scheduler"
  kvtsubmit --bundle "$work/job.kvtjob" "$work/settings" "${pages[@]}"
  echo "kvtsubmit --bundle: $(wc -c < "$work/job.kvtjob") bytes in job.kvtjob"
  coproc printer { kvtdemoprinter "$work/lp-job.prn"; }
  printer_pid=$printer_PID
  read -r port <&"${printer[0]}"
  if ! lpadmin -p kvtoffice -E -v "socket://127.0.0.1:$port/?snmp=false" -P cups/kvt.ppd \
      >/dev/null 2>&1; then
    echo "(lpadmin could not add the kvt queue)"
    kill "$printer_pid"
    return 1
  fi
  CUPS_SERVER=127.0.0.1:$tcp_port lp -d kvtoffice -t "demo job" "$work/job.kvtjob"
  wait "$printer_pid" || { echo "(the bundle did not reach the kvt queue's printer)"; return 1; }
  echo "the kvt queue's network printer received $(wc -c < "$work/lp-job.prn") bytes"
  # The scheduler counts the job once its backend has ended.
  for _ in $(seq 100); do [ -n "$(lpstat -W completed -o kvtoffice)" ] && break; sleep 0.05; done
  lpstat -W completed -o kvtoffice
  echo "page log: $(tail -n 1 "$work/cups/log/page_log")"
  printed_pages "$work/lp-job.prn"
  echo "(expected: the same pages in the same order as printed to the file)"
}

echo
echo "== the same job printed to a CUPS queue (private scheduler, raw queue, network printer)"
print_to_cups || echo "(the CUPS part is skipped: it needs a cupsd that can be started here)"
