#!/usr/bin/env bash
# The Debian package, built and tried without installing it on this machine: the `install`
# preset built in its own folder (build-package), `cpack -G DEB`, the package's control data and
# files checked with dpkg-deb, then the package unpacked with dpkg -x into a scratch root and a
# job printed with the unpacked programs alone (an environment that names nothing of the build
# folder, run paths relative to each file's own folder), whose pages must have the digests of the
# same job printed by the build folder's programs.
#
#   scripts/package-test.sh        # part of scripts/test.sh; leaves build-package/kvt_*.deb
#
# Exits 1 when any check fails.
set -uo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=$source_dir/build-package
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The CUPS side: CUPS runs only a filter that root owns and nobody else may write; the MIME
# type tells a bundle by its signature; the PPD converts bundles through the filter.
check_cups_files() {
  local filter
  filter=$(dpkg-deb --contents "$deb" | awk '$6 ~ /lib\/cups\/filter\/kvtcupsfilter$/ {print $1, $2}')
  [[ $filter == "-rwxr-xr-x root/root" ]] || fail "the filter is not root's with mode 0755: $filter"
  [[ $(dpkg-deb --field "$deb" Recommends) == *cups* ]] || fail "the package does not recommend cups"
}
check_cups_contents() {
  grep -q 'application/vnd.kvt-job.*string(0,<4B56544A4F421A0A>)' "$root/usr/share/cups/mime/kvt.types" ||
    fail "kvt.types does not type bundles by their signature"
  grep -q '^\*cupsFilter2: "application/vnd.kvt-job application/vnd.cups-raw 0 kvtcupsfilter"' \
    "$root/usr/share/ppd/kvt/kvt.ppd" || fail "kvt.ppd does not convert bundles through kvtcupsfilter"
  if command -v cupstestppd >/dev/null; then
    cupstestppd -q -R "$root" "$root/usr/share/ppd/kvt/kvt.ppd" >/dev/null 2>&1 ||
      fail "cupstestppd refuses kvt.ppd (its filter looked for in the unpacked package)"
  fi
  [[ $(env -i "$root/usr/lib/cups/filter/kvtcupsfilter" --version) == "kvtcupsfilter "* ]] ||
    fail "the unpacked filter does not run"
}

echo "package: building the install preset in build-package"
rm -f "$build"/kvt_*.deb
{ cmake --preset install -B "$build" >/dev/null &&
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null &&
  (cd "$build" && cpack -G DEB >/dev/null 2>"$build/cpack.log"); } ||
  { echo "package: the build or cpack failed" >&2; cat "$build/cpack.log" >&2 2>/dev/null; exit 1; }
debs=("$build"/kvt_*_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "package: no single kvt_VERSION_ARCH.deb made" >&2; exit 1; }
deb=${debs[0]}
echo "package: $(basename "$deb")"

work=$(mktemp -d /tmp/kvt-package-XXXXXX)
objects=$(mktemp -d /dev/shm/kvt-package-XXXXXX)
# The servers of this test: the processes whose environment names one of its object folders.
server_pids() {
  local environ
  for environ in /proc/[0-9]*/environ; do
    { tr '\0' '\n' < "$environ"; } 2>/dev/null | grep -q "^KVT_OBJECT_DIR=$objects/" &&
      basename "$(dirname "$environ")"
  done
}
cleanup() {
  for pid in $(server_pids); do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$work" "$objects"
}
trap cleanup EXIT

# Control data: the fields, the computed dependencies, the maintainer scripts.
for field in Package Version Architecture Maintainer Section Description; do
  [[ -n $(dpkg-deb --field "$deb" "$field") ]] || fail "the control file has no $field"
done
[[ $(basename "$deb") == "$(dpkg-deb --field "$deb" Package)_$(dpkg-deb --field "$deb" Version)_$(dpkg-deb --field "$deb" Architecture).deb" ]] ||
  fail "the file name is not PACKAGE_VERSION_ARCH.deb"
depends=$(dpkg-deb --field "$deb" Depends)
depends_names=" $(sed 's/ *([^)]*)//g; s/,/ /g' <<< "$depends") "
for package in adduser libc6 libstdc++6 libsqlite3-0 libcups2; do
  [[ $depends_names == *" $package "* ]] || fail "Depends lacks $package: $depends"
done
mkdir "$work/control"
dpkg-deb --control "$deb" "$work/control"
for script in postinst postrm; do
  [[ -x $work/control/$script ]] && sh -n "$work/control/$script" || fail "no valid $script"
done
grep -q 'addgroup --system' "$work/control/postinst" && grep -q 2775 "$work/control/postinst" ||
  fail "the postinst does not make the group kvt and the folder 2775"

# Files: the product and nothing else; a manual page for every program.
dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' > "$work/contents"
expected=(/usr/bin/kvtsubmit /usr/bin/kvtreplay /usr/bin/kvcreplay.exe /usr/bin/kvtreg
  /usr/bin/kvtdecode /usr/bin/kvtq /usr/bin/kvtcancel /usr/lib/kvt/libkvtplatform.so
  /usr/lib/kvt/libkvtplatform_cups.so /usr/lib/kvt/kvtdespool.so /usr/lib/kvt/kvtout.so
  /usr/lib/kvt/kvcbridge.so /usr/lib/kvt/kvtjc.so /usr/lib/kvt/kvtres.so /usr/lib/kvt/kvtform.so
  /usr/lib/kvt/kvtjoblang.so /usr/lib/kvt/kvtmsg /usr/share/kvt/driver/driver.ini
  /usr/include/kvt/job_details.h /usr/share/doc/kvt/copyright /usr/share/man/man5/kvt-files.5.gz
  /usr/lib/cups/filter/kvtcupsfilter /usr/share/cups/mime/kvt.types /usr/share/cups/mime/kvt.convs
  /usr/share/ppd/kvt/kvt.ppd /usr/share/man/man8/kvtcupsfilter.8.gz)
for file in "${expected[@]}"; do
  grep -qx "$file" "$work/contents" || fail "the package lacks $file"
done
for program in $(grep -E '^/usr/(bin/[^/]+|lib/kvt/kvtmsg)$' "$work/contents"); do
  name=$(basename "$program")
  [[ $name == kvcreplay.exe ]] || grep -qx "/usr/share/man/man1/$name.1.gz" "$work/contents" ||
    fail "no manual page for $name"
done
unexpected=$(grep -Ei 'test|gtest|gmock|bench|demo|K_STAT32|kvtbanner|^/var|^/(etc|home|tmp)' "$work/contents")
[[ -z $unexpected ]] || fail "the package holds what is not the product: $unexpected"
check_cups_files

# Unpacked into a scratch root: every run path relative to the file's own folder, every library
# found inside the root.
root=$work/root
dpkg -x "$deb" "$root"
check_cups_contents
while IFS= read -r file; do
  runpath=$(readelf -d "$file" 2>/dev/null | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  IFS=: read -ra entries <<< "$runpath"
  for entry in "${entries[@]}"; do
    [[ $entry == '$ORIGIN'* ]] || fail "${file#"$root"} has the run path entry '$entry'"
  done
  [[ -z $runpath || $runpath != *: && $runpath != :* && $runpath != *::* ]] ||
    fail "${file#"$root"} has an empty run path entry ($runpath)"
  libraries=$(env -i ldd "$file" 2>&1)
  grep -q 'not found' <<< "$libraries" && fail "${file#"$root"}: a library is not found: $libraries"
  platform=$(sed -n 's/.*libkvtplatform\.so => \(.*\) (0x.*/\1/p' <<< "$libraries")
  if [[ -n $platform && $(realpath "$platform") != "$root/usr/lib/kvt/libkvtplatform.so" ]]; then
    fail "${file#"$root"} takes the platform library from $platform"
  fi
done < <(find "$root" -type f \( -perm -u+x -o -name '*.so' \) -exec sh -c 'head -c4 "$1" | grep -q ELF' _ {} \; -print)

# The same job printed by the build folder's programs and by the unpacked ones alone, each with
# its own object folder, system folder and spool folder.
for n in 1 2 3; do
  for line in $(seq 1 200); do echo "page $n, line $line"; done > "$work/page$n"
done
# print NAME BIN [kvtsubmit --make-settings argument...]: the job with BIN's programs, in a clean
# environment whose search path is BIN and the system's; NAME.prn and NAME.json are its output.
print() {
  local name=$1 bin=$2
  shift 2
  mkdir -m 700 "$work/$name" "$work/$name/spool" "$objects/$name"
  local environment=(env -i "PATH=$bin:/usr/bin:/bin" "HOME=$work/$name" "TMPDIR=$work/$name"
    "KVT_OBJECT_DIR=$objects/$name" "KVT_SYSTEM_FOLDER=$work/$name")
  "${environment[@]}" kvtsubmit --make-settings "$work/$name/settings" --pages-per-sheet 2 "$@" \
    >/dev/null 2>"$work/$name/err" &&
  "${environment[@]}" kvtsubmit -q --output "$work/$name.prn" --spool "$work/$name/spool" \
    --raw-pages "$work/$name/settings" "$work/page1" "$work/page2" "$work/page3" 2>>"$work/$name/err" &&
  "${environment[@]}" kvtdecode --json "$work/$name.prn" > "$work/$name.json" 2>>"$work/$name/err" ||
    { fail "the job with $bin did not print: $(cat "$work/$name/err")"; return 1; }
}
digests() { grep -o '"sha256":"[0-9a-f]*"' "$1" | tr '\n' ' '; }
if print reference "$build/bin" --ini "$build/bin/driver.ini" &&
   print unpacked "$root/usr/bin"; then
  grep -aq "$root/usr/share/kvt/driver/driver.ini" "$work/unpacked/settings" ||
    fail "the unpacked kvtsubmit does not take the unpacked sample driver by default"
  reference=$(digests "$work/reference.json")
  for n in 1 2 3; do
    [[ $reference == *"$(sha256sum < "$work/page$n" | cut -d' ' -f1)"* ]] ||
      fail "the reference job lacks page $n: $reference"
  done
  [[ $(digests "$work/unpacked.json") == "$reference" ]] ||
    fail "the unpacked programs printed other pages: $(digests "$work/unpacked.json") (reference $reference)"
fi

if ((failures)); then
  echo "package: $failures check(s) failed"
  exit 1
fi
echo "package: $(basename "$deb") passes (files, control data, a job printed from the unpacked package)"
