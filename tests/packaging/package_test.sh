#!/usr/bin/env bash
# The installed layout and the packages, as a user gets them.
#   package_test.sh install BUILD_DIR   install into a DESTDIR; files where listed, man page clean
#   package_test.sh deb BUILD_DIR       build the .deb, dpkg -i it, run ticker from PATH, dpkg -r it
#   package_test.sh lint BUILD_DIR      build the .deb and the .rpm; lintian and rpmlint accept them
#   package_test.sh zip WINDOWS_BUILD   build the Windows .zip; ticker.exe, README and licence inside
set -euo pipefail
mode=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || fail "no project version in $build/CMakeCache.txt"
doc_files=(share/doc/ticker/README.md share/doc/ticker/copyright share/doc/ticker/changelog.gz)

# A cross-built ticker runs through the emulator named here (empty: natively).
emulator=${TICKER_TEST_EMULATOR:-}

# Runs ticker for a couple of seconds and checks that lines arrived.
lines_arrive() {
  local out=$work/lines
  timeout 3.5 $emulator "$1" >"$out" 2>"$work/stderr" || [[ $? -eq 124 ]] || fail "$1 did not run"
  [[ $(wc -l <"$out") -ge 2 ]] || fail "$1 wrote $(wc -l <"$out") lines in 3.5 s"
  grep -qvE '^[0-9]+$' "$out" && fail "$1 wrote something other than seconds"
  [[ ! -s $work/stderr ]] || fail "$1 wrote to stderr: $(cat "$work/stderr")"
}

case $mode in
install)
  DESTDIR=$work/root cmake --install "$build" --prefix /opt/ticker >/dev/null
  root=$work/root/opt/ticker
  for f in bin/ticker share/man/man1/ticker.1.gz "${doc_files[@]}"; do
    [[ -f $root/$f ]] || fail "$f not installed"
  done
  [[ -x $root/bin/ticker ]] || fail "bin/ticker not executable"
  man_page=$work/ticker.1
  gzip -dc "$root/share/man/man1/ticker.1.gz" >"$man_page"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$man_page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "man page warnings: $warnings"
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" ENVIRONMENT FILES NOTES EXAMPLES; do
    grep -q "^\.SH \"\?$section\"\?$" "$man_page" || fail "no $section section"
  done
  grep -qx "\.TH TICKER 1 \"[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]\" \"ticker $version\" \"User Commands\"" "$man_page" ||
    fail "man page footer is not this version's: $(head -1 "$man_page")"
  gzip -dc "$root/share/doc/ticker/changelog.gz" | head -1 | grep -q "^ticker ($version) " ||
    fail "changelog does not start at $version"
  grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' "$root/share/doc/ticker/copyright" ||
    fail "copyright is not machine-readable"
  lines_arrive "$work/root/opt/ticker/bin/ticker"
  ;;
deb)
  if [[ -n $emulator ]]; then
    echo "skipped: a package of another architecture is not installed on this machine" >&2
    exit 77
  fi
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
  [[ -f /usr/share/man/man1/ticker.1.gz ]] || fail "no man page"
  man -w ticker >/dev/null 2>&1 || fail "man does not find ticker(1)"
  [[ -f /usr/share/doc/ticker/copyright ]] || fail "no copyright file"
  dpkg -r ticker >/dev/null
  [[ ! -e /usr/bin/ticker ]] || fail "/usr/bin/ticker left behind"
  dpkg -s ticker >/dev/null 2>&1 && fail "still installed after dpkg -r"
  [[ -z $(dpkg -L ticker 2>/dev/null) ]] || fail "files still registered"
  ;;
lint)
  (cd "$build" && cpack -G "DEB;RPM" -B "$work/pkg" >/dev/null)
  deb=$(ls "$work"/pkg/ticker_*.deb)
  rpm=$(ls "$work"/pkg/ticker-*.rpm)
  # Every tag lintian has an error or warning for, pedantic ones included.
  # Judged by the tags it prints: its exit code leaves warnings out.
  report=$(lintian --pedantic "$deb" 2>&1) || true
  report=$(grep -v '^running with root privileges' <<<"$report" || true)
  echo "lintian: ${report:-no tags}"
  grep -q '^[EW]: ' <<<"$report" && fail "lintian: $report"

  # A distribution signs what it ships, and rpmlint counts an unsigned
  # package as an error: sign a copy with a key made here and trusted by a
  # private rpm database, never the machine's.
  export GNUPGHOME=$work/gnupg HOME=$work/home
  mkdir -m 700 "$GNUPGHOME" "$HOME"
  trap 'gpgconf --kill all 2>/dev/null || true; rm -rf "$work"' EXIT
  echo "%_dbpath $work/rpmdb" >"$HOME/.rpmmacros"
  gpg --batch --quiet --passphrase '' --quick-gen-key "ticker test signer <signer@example.org>" default default never
  gpg --batch --armor --export signer@example.org >"$work/signer.asc"
  rpm --import "$work/signer.asc"
  rpmsign --define "_gpg_name signer@example.org" --define "__gpg $(command -v gpg)" --addsign "$rpm" </dev/null >/dev/null 2>&1 ||
    fail "could not sign $rpm"
  report=$(rpmlint "$rpm" 2>&1) || fail "rpmlint: $report"
  echo "$report" | grep -E '^ticker|errors'
  grep -q ' 0 errors' <<<"$report" || fail "rpmlint: $report"

  # PipeWire's and libpulse's libraries recommended by both, never depended on.
  [[ $(dpkg-deb -f "$deb" Recommends) == *libpipewire-0.3-0* ]] || fail "the .deb does not recommend libpipewire"
  [[ $(dpkg-deb -f "$deb" Recommends) == *libpulse0* ]] || fail "the .deb does not recommend libpulse"
  [[ $(dpkg-deb -f "$deb" Depends) != *pipewire* ]] || fail "the .deb depends on pipewire"
  [[ $(dpkg-deb -f "$deb" Depends) != *pulse* ]] || fail "the .deb depends on libpulse"
  rpm -qp --recommends "$rpm" | grep -qx 'libpipewire-0.3.so.0()(64bit)' || fail "the .rpm does not recommend libpipewire"
  rpm -qp --recommends "$rpm" | grep -qx 'libpulse.so.0()(64bit)' || fail "the .rpm does not recommend libpulse"
  rpm -qp --requires "$rpm" | grep -q pipewire && fail "the .rpm requires pipewire"
  rpm -qp --requires "$rpm" | grep -q pulse && fail "the .rpm requires libpulse"

  # The same files in both, the changelog for this version in the .rpm's header too.
  deb_files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print substr($6, 2)}' | sort)
  rpm_files=$(rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm" |
    awk '$1 !~ /^[dl]/ {print $2}' | sort)
  [[ $deb_files == "$rpm_files" ]] || fail "the .deb holds
$deb_files
the .rpm holds
$rpm_files"
  rpm -qp --changelog "$rpm" | head -1 | grep -q " - $version-" || fail "the .rpm's changelog does not start at $version"
  ;;
zip)
  (cd "$build" && cpack -G ZIP -B "$work/zip" >/dev/null)
  zip=$(ls "$work"/zip/ticker-*.zip)
  listing=$(cd "$work" && cmake -E tar tf "$zip")
  [[ $(sort <<<"$listing" | xargs) == "LICENSE.txt README.md ticker.exe" ]] || fail "zip holds: $listing"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
echo "ok: $mode"
