#!/usr/bin/env bash
# The Debian package from a built tree: cpack packs the build's own binary
# (no rebuild), the package is unpacked into a throw-away root with dpkg -x,
# and the installed tool, manual page and completions are used from there.
#   package_test.sh BUILD_DIR [CPACK]
set -euo pipefail
build=$(cd "$1" && pwd)
cpack=${2:-cpack}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi

version_text=$("$build/bin/zuvedur" -version)
version=${version_text#"${version_text%%[0-9]*}"}  # "p2.2" -> "2.2"
deb="$work/out/zuvedur_${version}_amd64.deb"
[[ -f $deb ]] || { ls "$work/out"; echo "FAIL: no $(basename "$deb")"; exit 1; }

root="$work/root"
dpkg-deb -x "$deb" "$root"

expected_files="/usr/bin/zuvedur
/usr/lib/x86_64-linux-gnu/zuvedur/zuvedur-git.so
/usr/share/bash-completion/completions/zuvedur
/usr/share/doc/zuvedur/README.md
/usr/share/doc/zuvedur/changelog.gz
/usr/share/doc/zuvedur/copyright
/usr/share/doc/zuvedur/examples/zuvedur-backup.service
/usr/share/doc/zuvedur/examples/zuvedur-backup.timer
/usr/share/doc/zuvedur/examples/zuvedur-backup@.service
/usr/share/doc/zuvedur/examples/zuvedur-backup@.timer
/usr/share/man/man1/zuvedur.1.gz
/usr/share/zsh/vendor-completions/_zuvedur"
files=$(cd "$root" && find . -type f | sed 's|^\.||' | sort)
[[ $files == "$expected_files" ]] || fail "package contents:
$files"

# The tool runs from the unpacked root and is stripped.
got=$("$root/usr/bin/zuvedur" -version) || fail "zuvedur -version exited with $?"
[[ $got == "$version_text" ]] || fail "zuvedur -version printed \"$got\""
file "$root/usr/bin/zuvedur" | grep -q ', stripped' || fail "not stripped: $(file "$root/usr/bin/zuvedur")"
[[ $(stat -c %a "$root/usr/bin/zuvedur") == 755 ]] || fail "zuvedur is not mode 755"
# The git module is where the program looks for it, stripped, and not
# executable; only it needs libgit2, the program itself does not.
module="$root/usr/lib/x86_64-linux-gnu/zuvedur/zuvedur-git.so"
file "$module" | grep -q ', stripped' || fail "not stripped: $(file "$module")"
[[ $(stat -c %a "$module") == 644 ]] || fail "zuvedur-git.so is not mode 644"
readelf -d "$module" | grep -q 'libgit2' || fail "zuvedur-git.so does not link libgit2"
if readelf -d "$root/usr/bin/zuvedur" | grep -q 'libgit2'; then
  fail "zuvedur links libgit2 itself"
fi

# Control fields; Depends comes from dpkg-shlibdeps, so it names the shared
# libraries the binary links.
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == zuvedur ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == amd64 ]] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
for lib in libc6 libcurl4 libssl3 libxlsxwriter libre2 libpugixml libfmt libgit2; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

# The manual page renders without warnings.
man_warnings=$(zcat "$root/usr/share/man/man1/zuvedur.1.gz" | groff -man -Tascii -ww -z 2>&1)
[[ -z $man_warnings ]] || fail "manual page warnings: $man_warnings"
if command -v man >/dev/null; then
  MANPAGER=cat MANWIDTH=80 man -l "$root/usr/share/man/man1/zuvedur.1.gz" 2>/dev/null |
    grep -q 'zuvedur - back up' || fail "man -l does not show the NAME line"
fi

# bash-completion finds the completion where the package puts it.
loader=/usr/share/bash-completion/bash_completion
if [[ -f $loader ]]; then
  got=$(XDG_DATA_DIRS="$root/usr/share" bash -c "source $loader; __load_completion zuvedur; complete -p zuvedur" 2>&1) || true
  [[ $got == "complete -F _zuvedur zuvedur" ]] || fail "bash-completion loads: $got"
fi
if command -v zsh >/dev/null; then
  got=$(zsh -f -c 'fpath=("$1" $fpath); autoload -Uz compinit; compinit -u -D; print -r -- $_comps[zuvedur]' zsh "$root/usr/share/zsh/vendor-completions")
  [[ $got == _zuvedur ]] || fail "zsh completion registers \"$got\""
fi

# Debian's own checker finds neither an error nor a warning (its
# informational notes about this build's compiler flags aside: the shipped
# package is built by scripts/package.sh with dpkg-buildflags).
if command -v lintian >/dev/null; then
  if ! lint=$(lintian --fail-on error,warning "$deb" 2>&1); then
    fail "lintian: $lint"
  fi
fi

[[ $failures -eq 0 ]] || exit 1
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes, Depends: $depends"
