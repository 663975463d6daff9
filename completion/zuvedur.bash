# bash completion for zuvedur(1).
#
# Global options come before the command name, the command's own options
# after it. Options that take a value are completed with files (-file,
# -excel, -session, -password-file, -ca-file, -report, -metrics), folders (-directory, -git),
# the log level names (-loglevel) or the profiles of the configuration file
# (-profile), written as "-name value" or "-name=value".

_zuvedur_global_options="-adom -ca-file -commands -host -loglevel -password -password-file -port -profile -read-password -session -user -version"
_zuvedur_global_valued="-adom -ca-file -host -loglevel -password -password-file -port -profile -session -user"
_zuvedur_commands="getConfigs listDevices workaroundSDWAN70"

_zuvedur_options_getConfigs="-device -diff -directory -git -ignore-secrets -keep -metrics -no-files -only-changed -parallel -redact -report -size -sn"
_zuvedur_valued_getConfigs="-device -diff -directory -git -keep -metrics -parallel -report -size -sn"
_zuvedur_options_listDevices="-excel -format -only-master -parallel"
_zuvedur_valued_listDevices="-excel -format -parallel"
_zuvedur_options_workaroundSDWAN70="-collect -dry-run -file -no-default-meta -no-ipv6 -parallel -plan -report -restore -template -verify"
_zuvedur_valued_workaroundSDWAN70="-file -parallel -plan -report -template"

_zuvedur_log_levels="trace debug info warn warning error critical unspecified"

# _zuvedur_in WORD LIST: whether WORD is one of the blank-separated LIST.
_zuvedur_in() {
  case " $2 " in *" $1 "*) return 0 ;; esac
  return 1
}

# _zuvedur_profiles: the profile names of the configuration file zuvedur
# reads: the first of $ZUVEDUR_CONFIG, $XDG_CONFIG_HOME/zuvedur/config.toml
# (~/.config when unset or empty) and /etc/zuvedur/config.toml that exists.
_zuvedur_profiles() {
  local candidate file="" xdg=${XDG_CONFIG_HOME:-${HOME:+$HOME/.config}}
  for candidate in "${ZUVEDUR_CONFIG:-}" "${xdg:+$xdg/zuvedur/config.toml}" \
                   /etc/zuvedur/config.toml; do
    [[ -n $candidate && -e $candidate ]] && { file=$candidate; break; }
  done
  [[ -n $file && -f $file && -r $file ]] || return 0
  # [profiles.NAME], [profiles.NAME.getConfigs], [profiles."NAME"]
  sed -nE 's/^[[:space:]]*\[[[:space:]]*profiles\.("([^"]*)"|([A-Za-z0-9_-]+))[[:space:]]*[].].*/\2\3/p' \
    "$file" 2>/dev/null | sort -u
}

# _zuvedur_values OPTION VALUED BOOLEANS CUR: the candidates for the value of
# OPTION (one hyphen, no "=") that start with CUR.
_zuvedur_values() {
  local option=$1 cur=$4
  case $option in
    -loglevel)
      mapfile -t COMPREPLY < <(compgen -W "$_zuvedur_log_levels" -- "$cur") ;;
    -file | -excel | -session | -plan | -password-file | -ca-file | -report | -metrics | -diff)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
    -directory | -git)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
    -host)
      mapfile -t COMPREPLY < <(compgen -A hostname -- "$cur") ;;
    -format)
      mapfile -t COMPREPLY < <(compgen -W "table csv json" -- "$cur") ;;
    -profile)
      mapfile -t COMPREPLY < <(compgen -W "$(_zuvedur_profiles)" -- "$cur") ;;
    *)
      if _zuvedur_in "$option" "$3"; then
        mapfile -t COMPREPLY < <(compgen -W "true false" -- "$cur")
      else
        COMPREPLY=()  # a free value: nothing to offer
      fi ;;
  esac
}

_zuvedur() {
  COMPREPLY=()
  # bash splits "-name=value" at the "="; join such words again.
  local -a words=()
  local i cword=0 join=0 w
  for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
    w=${COMP_WORDS[i]}
    if [[ $w == "=" && ${#words[@]} -gt 0 && ${words[${#words[@]} - 1]} == -* ]]; then
      words[${#words[@]} - 1]+="="
      join=1
    elif ((join)); then
      words[${#words[@]} - 1]+=$w
      join=0
    else
      words+=("$w")
    fi
    ((i == COMP_CWORD)) && cword=$((${#words[@]} - 1))
  done
  local cur=${words[cword]}

  # Find the command and which options apply at the cursor.
  local options=$_zuvedur_global_options valued=$_zuvedur_global_valued
  local command="" name
  for ((i = 1; i < cword; i++)); do
    w=${words[i]}
    if [[ -n $command ]]; then
      :
    elif [[ $w == -- ]]; then
      ((i + 1 < cword)) && command=${words[i + 1]}
      ((i++))
    elif [[ $w == -?* ]]; then
      [[ $w == *=* ]] && continue
      name=$w
      [[ $name == --* ]] && name=${name#-}
      _zuvedur_in "$name" "$valued" && ((i++))
    else
      command=$w
    fi
  done
  if [[ -n $command ]]; then
    _zuvedur_in "$command" "$_zuvedur_commands" || return 0
    local var=_zuvedur_options_$command valued_var=_zuvedur_valued_$command
    options=${!var}
    valued=${!valued_var}
  fi
  local booleans=" $options "
  for name in $valued; do booleans=${booleans/ $name / }; done

  # The value of an option: "-name=partial" or "-name partial".
  if [[ $cur == -?*=* ]]; then
    name=${cur%%=*}
    [[ $name == --* ]] && name=${name#-}
    _zuvedur_values "$name" "$valued" "$booleans" "${cur#*=}"
    return 0
  fi
  local prev=${words[cword - 1]}
  if ((cword > 1)) && [[ $prev == -?* && $prev != *=* && $prev != -- ]]; then
    name=$prev
    [[ $name == --* ]] && name=${name#-}
    if _zuvedur_in "$name" "$valued"; then
      _zuvedur_values "$name" "$valued" "$booleans" "$cur"
      return 0
    fi
  fi

  if [[ $cur == --* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -P - -- "${cur#-}")
  elif [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  elif [[ -z $command ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$_zuvedur_commands" -- "$cur")
  fi
  return 0
}

complete -F _zuvedur zuvedur
