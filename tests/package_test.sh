#!/usr/bin/env bash
# The installed layout and the packages, as a user gets them.
#   package_test.sh install BUILD_DIR   install into a DESTDIR; files where listed, man page clean
#   package_test.sh deb BUILD_DIR       build the .deb, dpkg -i it, run ticker from PATH, dpkg -r it
#   package_test.sh zip WINDOWS_BUILD   build the Windows .zip; ticker.exe and README inside
set -euo pipefail
mode=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Runs ticker for a couple of seconds and checks that lines arrived.
lines_arrive() {
  local out=$work/lines
  timeout 3.5 "$1" >"$out" 2>"$work/stderr" || [[ $? -eq 124 ]] || fail "$1 did not run"
  [[ $(wc -l <"$out") -ge 2 ]] || fail "$1 wrote $(wc -l <"$out") lines in 3.5 s"
  grep -qvE '^[0-9]+$' "$out" && fail "$1 wrote something other than seconds"
  [[ ! -s $work/stderr ]] || fail "$1 wrote to stderr: $(cat "$work/stderr")"
}

case $mode in
install)
  DESTDIR=$work/root cmake --install "$build" --prefix /opt/ticker >/dev/null
  for f in bin/ticker share/man/man1/ticker.1 share/doc/ticker/README.md; do
    [[ -f $work/root/opt/ticker/$f ]] || fail "$f not installed"
  done
  [[ -x $work/root/opt/ticker/bin/ticker ]] || fail "bin/ticker not executable"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$work/root/opt/ticker/share/man/man1/ticker.1" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "man page warnings: $warnings"
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" ENVIRONMENT FILES NOTES EXAMPLES; do
    grep -q "^\.SH \"\?$section\"\?$" "$work/root/opt/ticker/share/man/man1/ticker.1" || fail "no $section section"
  done
  lines_arrive "$work/root/opt/ticker/bin/ticker"
  ;;
deb)
  # Installing touches the system, so only as root and only where asked (CI).
  if [[ $(id -u) -ne 0 || ${CI:-} != true ]]; then
    echo "skipped: installs a package; runs as root with CI=true" >&2
    exit 77
  fi
  (cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
  deb=$(ls "$work"/deb/ticker_*.deb)
  depends=$(dpkg-deb -f "$deb" Depends)
  for lib in libasound2 libc6 libstdc++6; do
    [[ $depends == *"$lib "* ]] || fail "Depends lacks $lib: $depends"
  done
  dpkg -s ticker >/dev/null 2>&1 && fail "ticker is already installed here"
  trap 'dpkg -r ticker >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
  dpkg -i "$deb" >/dev/null
  [[ $(command -v ticker) == /usr/bin/ticker ]] || fail "ticker not on PATH"
  lines_arrive ticker
  [[ -f /usr/share/man/man1/ticker.1 || -f /usr/share/man/man1/ticker.1.gz ]] || fail "no man page"
  dpkg -r ticker >/dev/null
  [[ ! -e /usr/bin/ticker ]] || fail "/usr/bin/ticker left behind"
  dpkg -s ticker >/dev/null 2>&1 && fail "still installed after dpkg -r"
  [[ -z $(dpkg -L ticker 2>/dev/null) ]] || fail "files still registered"
  ;;
zip)
  (cd "$build" && cpack -G ZIP -B "$work/zip" >/dev/null)
  zip=$(ls "$work"/zip/ticker-*.zip)
  listing=$(cd "$work" && cmake -E tar tf "$zip")
  [[ $(sort <<<"$listing" | xargs) == "README.md ticker.exe" ]] || fail "zip holds: $listing"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
echo "ok: $mode"
