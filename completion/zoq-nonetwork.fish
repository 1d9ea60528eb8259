# fish completion for zoq-nonetwork: its options, then COMMAND and COMMAND's
# own arguments, handed over to COMMAND's completion as after env or sudo.

# Prints COMMAND and its arguments before the token being completed. Fails
# with 1 while the options go on, with 2 after one that takes no COMMAND,
# and with 3 where the token is the value of --allow, --report, --rule or
# --summary.
function __zoq_nonetwork_command_words
    set -l words (commandline -opc)
    set -e words[1]
    while set -q words[1]
        switch $words[1]
            case --
                set -e words[1]
                set -q words[1]; and printf '%s\n' $words
                return 0
            case --library -h --help --version
                return 2
            case --allow --report --rule
                set -q words[2]; or return 3
                set -e words[1..2]
            case --summary
                set -q words[2]; or return 3
                return 2
            case '-*'
                set -e words[1]
            case '*'
                printf '%s\n' $words
                return 0
        end
    end
    return 1
end

# The value of --allow: unix:PATH or unix:@NAME; a numeric address, or
# an abstract name, nothing lists.
function __zoq_nonetwork_allow_values
    set -l words (commandline -opc)
    test "$words[-1]" = --allow; or return
    __zoq_nonetwork_command_words >/dev/null
    test $status -eq 3; or return
    set -l token (commandline -ct)
    if string match -q -- 'unix:@*' $token
        return
    else if string match -q -- 'unix:*' $token
        printf 'unix:%s\n' (__fish_complete_path (string sub -s 6 -- $token))
    else
        printf '%s\t%s\n' unix: "A Unix-domain socket's PATH" unix:@ "An abstract socket's NAME"
    end
end

function __zoq_nonetwork_in_options
    __zoq_nonetwork_command_words >/dev/null
    test $status -eq 1
end

function __zoq_nonetwork_complete_command
    set -l words (__zoq_nonetwork_command_words)
    switch $status
        case 2 3
            return
        case 1
            string match -q -- '-*' (commandline -ct); and return
    end
    set -q words[1]; and set words (string escape -- $words)
    complete -C (string join ' ' -- $words (commandline -ct))
end

complete -c zoq-nonetwork -f
complete -c zoq-nonetwork -n __zoq_nonetwork_in_options -s q -l silent \
    -d 'Set ZOQ_SILENT_NO_NETWORK for COMMAND, and give no warnings'
complete -c zoq-nonetwork -n __zoq_nonetwork_in_options -l seccomp \
    -d 'Also refuse the connections at the system call'
complete -c zoq-nonetwork -n __zoq_nonetwork_in_options -l own-loopback \
    -d 'Refuse at the system call, but let COMMAND reach its own loopback servers'
complete -c zoq-nonetwork -n __zoq_nonetwork_in_options -l allow -x \
    -d 'Let COMMAND reach ADDRESS[/PREFIX][:PORT] too'
complete -c zoq-nonetwork -n __zoq_nonetwork_in_options -l report -r -F \
    -d 'Append a line of JSON to FILE for every refused call'
complete -c zoq-nonetwork -n __zoq_nonetwork_in_options -l report-only \
    -d 'Refuse nothing, and record what would be refused'
complete -c zoq-nonetwork -n __zoq_nonetwork_in_options -l rule -x \
    -d "Name the build rule in the report's lines"
complete -c zoq-nonetwork -n __zoq_nonetwork_in_options -l summary -r -F \
    -d 'Print what a report holds, for people, and exit'
complete -c zoq-nonetwork -n __zoq_nonetwork_in_options -l isolate \
    -d 'Also run COMMAND in a network namespace of its own'
complete -c zoq-nonetwork -n __zoq_nonetwork_in_options -l keep-network-capabilities \
    -d 'Let COMMAND keep CAP_NET_ADMIN and CAP_NET_RAW'
complete -c zoq-nonetwork -n __zoq_nonetwork_in_options -l library \
    -d "Print the library's path and exit"
complete -c zoq-nonetwork -n __zoq_nonetwork_in_options -s h -l help -d 'Print the help and exit'
complete -c zoq-nonetwork -n __zoq_nonetwork_in_options -l version -d 'Print the version and exit'
complete -c zoq-nonetwork -n '__zoq_nonetwork_in_options; and string match -q -- "-*" (commandline -ct)' \
    -a '(printf "%s\t%s\n" -- "End of the options")'
complete -c zoq-nonetwork -a '(__zoq_nonetwork_complete_command)'
complete -c zoq-nonetwork -a '(__zoq_nonetwork_allow_values)'
