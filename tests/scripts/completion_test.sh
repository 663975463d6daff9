#!/usr/bin/env bash
# The bash completion on partial command lines: commands, options before and
# after the command, option values (log levels, files, folders, booleans),
# "-name=value" and "--name" forms.
#   completion_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
script="$source_dir/completion/zuvedur.bash"
work=$(mktemp -d)
config=$(mktemp)
trap 'rm -rf "$work" "$config"' EXIT
mkdir "$work/backups"
touch "$work/devices.xlsx" "$work/sdwan.xml" "$work/session"
# The profiles of the configuration file, as -profile completes them.
printf '%s\n' '[profiles.lab]' 'host = "lab.example.net"' '[profiles."paris"]' \
  'host = "paris.example.net"' '[profiles.paris.getConfigs]' 'keep = 30' >"$config"
export ZUVEDUR_CONFIG=$config

# Each case: the command line up to the cursor (a trailing blank starts an
# empty word) | the expected candidates, sorted.
cases=(
  'zuvedur |getConfigs listDevices workaroundSDWAN70'
  'zuvedur -host h -read-password l|listDevices'
  'zuvedur -adom |'
  'zuvedur -adom getConfigs |getConfigs listDevices workaroundSDWAN70'
  'zuvedur -lo|-loglevel'
  'zuvedur --re|--read-password'
  'zuvedur -loglevel w|warn warning'
  'zuvedur -loglevel=de|debug'
  'zuvedur --loglevel u|unspecified'
  'zuvedur -read-password=|false true'
  'zuvedur -session s|sdwan.xml session'
  'zuvedur -host h getConfigs -|-device -diff -directory -git -ignore-secrets -keep -metrics -no-files -only-changed -parallel -redact -report -size -sn'
  'zuvedur -host h getConfigs -git |backups'
  'zuvedur -host h getConfigs -report s|sdwan.xml session'
  'zuvedur -host h getConfigs -directory |backups'
  'zuvedur -host h getConfigs -directory=b|backups'
  'zuvedur -host h getConfigs -size |'
  'zuvedur -host h getConfigs -size 5 -d|-device -diff -directory'
  'zuvedur -host h listDevices -|-excel -format -only-master -parallel'
  'zuvedur -host h listDevices -excel |backups devices.xlsx sdwan.xml session'
  'zuvedur -host h listDevices -format |csv json table'
  'zuvedur -host h getConfigs -o|-only-changed'
  'zuvedur -host h workaroundSDWAN70 -no|-no-default-meta -no-ipv6'
  'zuvedur -host h workaroundSDWAN70 -collect -file s|sdwan.xml session'
  'zuvedur -host h -- listDevices -o|-only-master'
  'zuvedur -host h bogus -|'
  'zuvedur -profile |lab paris'
  'zuvedur -profile=p|paris'
  'zuvedur -host h -profile l|lab'
)

# complete LINE: runs the completion function the way bash calls it (bash
# splits words at blanks and at "="), prints the candidates sorted.
complete_line() {
  local line=$1
  (
    cd "$work"
    # shellcheck source=/dev/null
    source "$script"
    local spaced=${line//=/ = }
    read -ra COMP_WORDS <<<"$spaced"
    [[ $spaced == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    _zuvedur
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
  )
}

failures=0
for c in "${cases[@]}"; do
  line=${c%%|*}
  want=${c#*|}
  got=$(complete_line "$line")
  if [[ $got != "$want" ]]; then
    printf 'FAIL: "%s"\n  want: %s\n  got:  %s\n' "$line" "$want" "$got"
    failures=$((failures + 1))
  fi
done

# The zsh completion at least parses and registers for zuvedur.
if command -v zsh >/dev/null; then
  zsh -n "$source_dir/completion/_zuvedur" || failures=$((failures + 1))
  got=$(zsh -f -c 'fpath=("$1" $fpath); autoload -Uz compinit; compinit -u -D; print -r -- $_comps[zuvedur]' zsh "$source_dir/completion")
  [[ $got == _zuvedur ]] || { echo "FAIL: zsh registers \"$got\" for zuvedur"; failures=$((failures + 1)); }
  # -profile offers the profile names of the configuration file.
  got=$(zsh -f -c '
    _wanted() { shift 3; "$@"; }
    compadd() { shift; print -r -- ${(P)1}; }
    functions[_zuvedur_profiles]=$(sed -n "/^_zuvedur_profiles() {/,/^}/p" "$1" | sed "1d;\$d")
    _zuvedur_profiles' zsh "$source_dir/completion/_zuvedur")
  [[ $got == "lab paris" ]] || { echo "FAIL: zsh -profile offers \"$got\""; failures=$((failures + 1)); }
fi

[[ $failures -eq 0 ]] || exit 1
echo "all ${#cases[@]} completion cases passed"
