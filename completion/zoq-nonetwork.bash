# bash completion for zoq-nonetwork: its options, then COMMAND and COMMAND's
# own arguments, handed over to COMMAND's completion as after env or sudo.

# The index in COMP_WORDS, which readline broke at colons too, of words[$1].
_zoq_nonetwork_offset()
{
    local i j=0 joined
    for ((i = 0; i < $1; i++, j++)); do
        joined=${COMP_WORDS[j]}
        while [[ $joined != "${words[i]}" ]] && ((j + 1 < ${#COMP_WORDS[@]})); do
            joined+=${COMP_WORDS[++j]}
        done
    done
    echo $j
}

_zoq_nonetwork()
{
    local cur prev words cword
    # The values of --allow hold colons, which readline breaks words at.
    _init_completion -n : || return

    local i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --)
                _command_offset "$(_zoq_nonetwork_offset $((i + 1)))"
                return
                ;;
            --library | -h | --help | --version)
                return # these take no COMMAND
                ;;
            --allow | --report | --rule)
                ((i++)) # and its value
                ;;
            --summary)
                return # it reads a report, and takes no COMMAND
                ;;
            -*) ;;
            *)
                _command_offset "$(_zoq_nonetwork_offset "$i")"
                return
                ;;
        esac
    done

    if [[ $prev == --allow ]]; then
        case $cur in
            unix:@*) ;; # an abstract name, which nothing lists
            unix:*)
                local path=${cur#unix:}
                cur=$path _filedir
                COMPREPLY=("${COMPREPLY[@]/#/unix:}")
                __ltrim_colon_completions "$cur"
                ;;
            *) # or a numeric address, which nothing lists either
                if [[ unix: == "$cur"* ]]; then
                    COMPREPLY=(unix: unix:@)
                    compopt -o nospace
                fi
                ;;
        esac
        return
    fi
    # A rule's name, which nothing lists.
    [[ $prev == --rule ]] && return
    if [[ $prev == --report || $prev == --summary ]]; then
        _filedir
        return
    fi

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-q --silent --seccomp --own-loopback --allow
            --report --report-only --rule --summary --isolate --keep-network-capabilities
            --library -h --help --version --' -- "$cur"))
        return
    fi
    _command_offset "$(_zoq_nonetwork_offset "$cword")"
} &&
    complete -F _zoq_nonetwork zoq-nonetwork
