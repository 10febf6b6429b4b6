#!/usr/bin/env bash
# Two clean builds of one commit, from two copies of the sources in two
# directories, give the same bytes: ticker, the .deb and the .rpm, and with
# "windows" also ticker.exe and the .zip.
#   rebuild_test.sh SOURCE_DIR [windows]
set -euo pipefail
source_dir=$1
with_windows=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The last commit's time, as a packager would set it.
SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct)
export SOURCE_DATE_EPOCH

build() {
  local top=$1
  mkdir -p "$top/src"
  # The files of the checkout as they stand, without any build tree.
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 -I{} find {} -maxdepth 0 -type f -print0 | tar -cf - --null -T -) | tar -xf - -C "$top/src"
  cmake -S "$top/src" -B "$top/linux" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$top/linux" -j "$(nproc)" >/dev/null
  (cd "$top/linux" && cpack -G "DEB;RPM" >/dev/null 2>&1)
  if [[ $with_windows == windows ]]; then
    cmake -S "$top/src" -B "$top/windows" --toolchain "$top/src/cmake/mingw-w64-x86_64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$top/windows" -j "$(nproc)" >/dev/null
    (cd "$top/windows" && cpack -G ZIP >/dev/null)
  fi
}

build "$work/first"
sleep 1.1  # a second later, so that any time stamp taken from the clock differs
build "$work/second-build"

products=(linux/ticker linux/ticker_*.deb linux/ticker-*.rpm)
[[ $with_windows == windows ]] && products+=(windows/ticker.exe windows/ticker-*.zip)
for pattern in "${products[@]}"; do
  first=$(cd "$work/first" && ls $pattern)
  [[ -f $work/second-build/$first ]] || fail "the second build made no $first"
  cmp "$work/first/$first" "$work/second-build/$first" || fail "$first differs between the two builds"
  echo "same: $first $(stat -c %s "$work/first/$first") bytes $(sha256sum <"$work/first/$first" | cut -c1-16)"
done
# And the time they carry is the commit's, not the build's.
deb_time=$(cd "$work/first" && dpkg-deb --fsys-tarfile linux/ticker_*.deb | tar -tv --full-time ./usr/bin/ticker | awk '{print $4 " " $5}')
[[ $(date -u -d "$deb_time UTC" +%s) == "$SOURCE_DATE_EPOCH" ]] ||
  fail "the .deb's files are dated $deb_time, the commit $(date -u -d "@$SOURCE_DATE_EPOCH")"
echo "ok: rebuild"
