"""Shell probes the package tests share."""

# Loads a completion the way the first argument says, then asks it to complete the words given
# after it, as bash does at a Tab: prints `complete -p brenvik`, then one offer a line.
COMPLETION = r'''
load=$1
shift
case $load in
loader)
    # what an interactive shell does: bash-completion finds the file on first use
    source /usr/share/bash-completion/bash_completion
    _completion_loader brenvik
    ;;
*) source "$load" ;;
esac
spec=$(complete -p brenvik) || exit 3
echo "$spec"
func=$(sed -n 's/.* -F \([^ ]*\) .*/\1/p' <<<"$spec")
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
"$func" brenvik "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
'''


def completion_argv(load, words):
    """argv of a non-interactive bash that completes `words` (the last one being typed)."""
    return ["bash", "--norc", "--noprofile", "-c", COMPLETION, "probe", load, *words]


def parse_completion(stdout):
    """(the complete -p line, the offers) of the probe's output."""
    lines = stdout.decode().splitlines()
    return lines[0], [line for line in lines[1:] if line]
