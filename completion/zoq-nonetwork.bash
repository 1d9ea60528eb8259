# bash completion for zoq-nonetwork: its options, then COMMAND and COMMAND's
# own arguments, handed over to COMMAND's completion as after env or sudo.

_zoq_nonetwork()
{
    local cur prev words cword
    _init_completion || return

    local i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --)
                _command_offset $((i + 1))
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
                _command_offset $i
                return
                ;;
        esac
    done

    # A numeric address, and a rule's name, which nothing lists.
    [[ $prev == --allow || $prev == --rule ]] && return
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
    _command_offset $cword
} &&
    complete -F _zoq_nonetwork zoq-nonetwork
