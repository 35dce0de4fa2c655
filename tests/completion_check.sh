#!/usr/bin/env bash
# The bash completions in packaging/bash-completion, sourced into a plain bash without the
# bash-completion package: each file registers a function for the program it is named after
# (bash-completion loads a file by that name), that function offers what a table of command
# lines says, and the verbs and options it knows are those the built programs' --help lists.
# Usage: completion_check.sh COMPLETIONS_FOLDER CORVANECTL CORVANE_BOARD
set -euo pipefail
folder=$(realpath "$1") corvanectl=$(realpath "$2") board=$(realpath "$3")
source "$(dirname "$0")/support/lib.sh"

work=$(mktemp -d)
# A board of the check's own, which --board must offer.
own_board=completion-check-$$-board
trap 'rm -rf "$work"; rm -f "/dev/shm/$own_board"' EXIT
: >"/dev/shm/$own_board"

# Each file, alone in a fresh bash, registers a function for the program of its name.
names=()
for file in "$folder"/*; do
  name=$(basename "$file")
  registered=$(bash --norc --noprofile -c 'source "$1" && complete -p "$2"' _ "$file" "$name" 2>&1) ||
    fail "$file registers no completion for $name: $registered"
  [[ $registered == *" -F "* ]] || fail "$file registers no function for $name: $registered"
  names+=("$name")
done
[ "${names[*]}" = "corvane-board corvanectl" ] ||
  fail "completions for '${names[*]}', not for corvane-board and corvanectl"
for name in "${names[@]}"; do source "$folder/$name"; done

# completions LINE: the words offered for the last word of LINE (empty after a trailing space),
# sorted, on one line. LINE is split as bash splits it for completion: at spaces, and around
# each "=", which is a word of its own.
completions() {
  local line=$1 token piece
  local -a tokens words=()
  read -ra tokens <<<"$line"
  for token in "${tokens[@]}"; do
    while [[ $token == *=* ]]; do
      piece=${token%%=*}
      [ -z "$piece" ] || words+=("$piece")
      words+=("=")
      token=${token#*=}
    done
    [ -z "$token" ] || words+=("$token")
  done
  [[ $line != *" " ]] || words+=("")
  local function
  function=$(complete -p "${words[0]}" | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
  (
    set +eu
    COMP_WORDS=("${words[@]}") COMP_CWORD=$((${#words[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
    COMPREPLY=()
    "$function" "${words[0]}" "${words[COMP_CWORD]}" "${words[COMP_CWORD - 1]}"
    [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}"
  ) | LC_ALL=C sort | paste -sd ' '
}

# Files are completed in a folder of known content.
mkdir "$work/files" "$work/files/folder"
touch "$work/files/board.prom" "$work/files/notes.txt"
cd "$work/files"
files="board.prom folder notes.txt"
# The boards under /dev/shm, by name, as --board is completed. Those of tests running beside
# this one come and go meanwhile, so --board is completed from a beginning only the check's own
# board has, and of the boards any other completion offers only the check's own is compared.
shm_boards=$(cd /dev/shm && ls -1 | sort | tr '\n' ' ' | sed 's/ $//')
steady() {
  local word out=
  for word in $1; do
    if [ "$word" != "$own_board" ] && { [ -e "/dev/shm/$word" ] || [[ " $shm_boards " == *" $word "* ]]; }; then
      continue
    fi
    out+=" $word"
  done
  echo "${out# }"
}
verbs="dial-stdio kill-all list log metrics reexec restart start start-all status stop tail version wait watchdog"
board_all="--board --help --json --metrics --metrics-file --per-channel --version --watch -h"

# command line (its last word is completed) | what is offered
cases=(
  "corvanectl |$verbs"
  "corvanectl st|start start-all status stop"
  "corvanectl -|--board --control --help --host --parallel --timeout --version -h -v"
  "corvanectl --control |$files"
  "corvanectl --control=b|board.prom"
  "corvanectl --control=|$files"
  "corvanectl --control sock st|start start-all status stop"
  "corvanectl --control=sock -|--board --help --host --parallel --timeout --version -h -v"
  "corvanectl --board completion-check-$$-|$own_board"
  "corvanectl --board bank2 --control=sock -|--help --host --parallel --timeout --version -h -v"
  "corvanectl --control sock |$verbs"
  "corvanectl frobnicate |"
  "corvanectl kill-all |--board --control --help --host --parallel --timeout -h"
  "corvanectl status |all ars fax outdated"
  "corvanectl status -|--board --control --help --host --json --parallel --timeout -h"
  "corvanectl status fax |all ars fax outdated"
  "corvanectl status fax -|--board --control --help --host --json --parallel --timeout -h"
  "corvanectl status --json |all ars fax outdated"
  "corvanectl stop |all ars fax outdated"
  "corvanectl stop 0-9,f|0-9,fax"
  "corvanectl stop 5 |all ars fax outdated"
  "corvanectl restart 5 |all ars fax outdated"
  "corvanectl start ars,5,|ars,5,all ars,5,ars ars,5,fax ars,5,outdated"
  "corvanectl restart |all ars fax off on outdated"
  "corvanectl restart o|off on outdated"
  "corvanectl restart 0-9,o|0-9,outdated"
  "corvanectl restart on |--board --control --help --host --parallel --timeout -h"
  "corvanectl restart --rolling |all ars fax outdated"
  "corvanectl restart outdated --rolling -|--abort --board --control --help --host --json --max-down --parallel --ready-within --timeout -h"
  "corvanectl restart --rolling --max-down |"
  "corvanectl restart --abort |--board --control --help --host --parallel --rolling --timeout -h"
  "corvanectl watchdog |off"
  "corvanectl watchdog 10 |--board --control --help --host --parallel --timeout -h"
  "corvanectl wait --timeout |"
  "corvanectl --host h1,h2 st|start start-all status stop"
  "corvanectl --host=h1 --parallel 4 --timeout 3 status |all ars fax outdated"
  "corvanectl --parallel |"
  "corvanectl dial-stdio -|--board --control --help --host --parallel --timeout -h"
  "corvanectl wait --timeout=30 |all ars fax outdated"
  "corvanectl log |--board --control --follow --help --host --lines --parallel --timeout -f -h -n"
  "corvanectl log -n |"
  "corvanectl log --lines 5 -|--board --control --follow --help --host --parallel --timeout -f -h"
  "corvanectl log -f -n 5 -|--board --control --help --host --parallel --timeout -h"
  "corvanectl tail 37 -|--board --control --follow --help --host --lines --parallel --timeout -f -h -n"
  "corvanectl metrics |--board --control --help --host --metrics-file --parallel --timeout -h"
  "corvanectl metrics --metrics-file |$files"
  "corvanectl metrics --metrics-file=fo|folder"
  "corvanectl metrics --metrics-file board.prom -|--board --control --every --help --host --parallel --timeout -h"
  "corvanectl metrics --metrics-file board.prom --every |"
  "corvane-board |$board_all"
  "corvane-board --m|--metrics --metrics-file"
  "corvane-board --json |--board"
  "corvane-board --watch -|--board"
  "corvane-board --version -|"
  "corvane-board --metrics -|--board --metrics-file --per-channel"
  "corvane-board --per-channel -|--board --metrics --metrics-file"
  "corvane-board --metrics-file |$files"
  "corvane-board --metrics-file=n|notes.txt"
  "corvane-board --metrics-file board.prom -|--board --every --metrics --per-channel"
  "corvane-board --metrics-file=board.prom --every=5 --per-channel -|--board --metrics"
  "corvane-board --board bank2 --watch -|"
  "corvane-board --board=completion-check-$$-|$own_board"
  "corvane-board --every |"
)
failures=0
for case in "${cases[@]}"; do
  line=${case%%|*} expected=${case#*|}
  got=$(steady "$(completions "$line")") expected=$(steady "$expected")
  if [ "$got" = "$expected" ]; then
    echo "ok: '$line' -> $got"
  else
    echo "FAIL: '$line' offers '$got', not '$expected'" >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || fail "$failures of ${#cases[@]} command lines completed wrongly"

# The completions know every verb and option the programs have, and none they lack. CLI11's
# help lists options as "  -n,--lines N ..." and verbs under "Subcommands:"; corvane-board's
# as "  --json ..." and "  -h, --help ...".
sorted() { tr ' ' '\n' | grep . | LC_ALL=C sort -u | paste -sd ' '; }
cli11_options() {
  sed -n '/^Options:/,/^$/p' | grep -Eo '^  +-[-a-z,]+' | tr ',' ' ' | sorted
}
# union of what two command lines offer
offered() { echo "$(completions "$1") $(completions "$2")" | sorted; }
[ "$(completions "corvanectl ")" = "$("$corvanectl" --help | sed -n '/^Subcommands:/,/^$/p' |
  awk 'NR > 1 && NF { print $1 }' | sorted)" ] ||
  fail "the verbs completed are not those of corvanectl --help"
[ "$(completions "corvanectl -")" = "$("$corvanectl" --help | cli11_options)" ] ||
  fail "the options completed before a verb are not those of corvanectl --help"
for verb in $verbs; do
  # Some options go only with another (--every with --metrics-file, --max-down with --rolling):
  # offered once it is given.
  got=$(offered "corvanectl $verb -" "corvanectl $verb --metrics-file f --rolling -")
  expected=$("$corvanectl" "$verb" --help | cli11_options)
  [ "$got" = "$expected" ] || fail "after $verb, '$got' is completed, but its --help lists '$expected'"
done
got=$(offered "corvane-board -" "corvane-board --metrics-file f -")
expected=$("$board" --help | grep -Eo '^ +(-h, )?--[-a-z]+' | tr -d ',' | sorted)
[ "$got" = "$expected" ] ||
  fail "corvane-board's options completed are '$got', but its --help lists '$expected'"
echo PASS
