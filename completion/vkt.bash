# bash completion for vkt. The words come from vkt itself: `vkt __complete WORD... CURRENT`
# prints what may stand where CURRENT is being typed, one a line.

_vkt() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  # Right after a "=" or ":" bash's word is that character, but readline replaces only what
  # follows it.
  [[ $cur == [=:] ]] && cur=
  local line=${COMP_LINE:0:COMP_POINT}
  local -a words
  # vkt's own words are split at blanks only: bash also splits at "=" and ":" (COMP_WORDBREAKS),
  # which would tear "--option=value" apart.
  read -r -a words <<<"$line"
  if [[ -z $line || $line == *[[:blank:]] ]]; then
    words+=("")
  fi
  local typed=${words[${#words[@]}-1]}
  # Bash replaces only `cur`, the end of `typed`: the part before it is cut from the answers.
  local keep=$((${#typed} - ${#cur}))
  ((keep < 0)) && keep=0
  local program=${words[0]/#\~/$HOME}
  local word
  COMPREPLY=()
  while IFS= read -r word; do
    COMPREPLY+=("${word:keep}")
  done < <("$program" __complete "${words[@]:1}" 2>/dev/null)
}

complete -F _vkt vkt
