# bash completion for tessel. The commands and options come from the program's
# own --help, so they follow whatever version is installed; layers come from
# `tessel devices` (on the same emulated scene when --emulate is given).

_tessel_words_after_commands() {
    # The first word of each entry listed under "Commands:".
    "$@" --help 2>/dev/null | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z0-9-]*\)\( .*\)\{0,1\}$/\1/p'
}

_tessel() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local prev=""
    (( COMP_CWORD > 0 )) && prev="${COMP_WORDS[COMP_CWORD-1]}"
    local tessel="${COMP_WORDS[0]}"
    COMPREPLY=()

    if (( COMP_CWORD == 1 )); then
        COMPREPLY=( $(compgen -W "$(_tessel_words_after_commands "$tessel") --help --version" -- "$cur") )
        return 0
    fi

    local command="${COMP_WORDS[1]}" verb=""
    # Commands with verbs: `tessel image info`, `tessel device info`, `tessel serials import`.
    if [[ $command == image || $command == device || $command == serials ]]; then
        if (( COMP_CWORD == 2 )); then
            local verbs
            verbs=$(_tessel_words_after_commands "$tessel" "$command")
            [[ -z $verbs ]] && verbs=$("$tessel" "$command" --help 2>/dev/null | sed -n 's/^usage: tessel [a-z]* \([a-z]*\).*/\1/p')
            COMPREPLY=( $(compgen -W "$verbs" -- "$cur") )
            return 0
        fi
        verb="${COMP_WORDS[2]}"
    fi

    local scene="" i
    for (( i = 1; i < COMP_CWORD; i++ )); do
        [[ ${COMP_WORDS[i]} == --emulate ]] && scene="${COMP_WORDS[i+1]}"
    done

    case "$prev" in
        --layer|--layers)
            local layers
            layers=$("$tessel" devices ${scene:+--emulate "$scene"} 2>/dev/null | awk 'NR > 1 && $1 ~ /^[0-9]/ { print $1 }')
            COMPREPLY=( $(compgen -W "$layers" -- "$cur") )
            return 0 ;;
        --efuse)
            COMPREPLY=( $(compgen -W "check burn" -- "$cur") )
            return 0 ;;
        --band)
            COMPREPLY=( $(compgen -W "1 2 3 4 5 6" -- "$cur") )
            return 0 ;;
        --format)
            COMPREPLY=( $(compgen -W "table csv json" -- "$cur") )
            return 0 ;;
        --db|--station|--since)
            return 0 ;;
        --emulate)
            compopt -o filenames 2>/dev/null
            COMPREPLY=( $(compgen -f -X '!*.json' -- "$cur") $(compgen -d -- "$cur") )
            return 0 ;;
        --log-dir|--user-data|--root)
            compopt -o filenames 2>/dev/null
            COMPREPLY=( $(compgen -d -- "$cur") )
            return 0 ;;
        --wait|--wait-timeout|--timeout|--stall-timeout|--subcode|--disk-sectors|--volume-label|--service)
            return 0 ;;
    esac

    if [[ $cur == -* ]]; then
        local options
        options=$("$tessel" $command $verb --help 2>/dev/null | grep -o -- '--[a-z0-9][a-z0-9-]*' | sort -u)
        COMPREPLY=( $(compgen -W "$options" -- "$cur") )
        return 0
    fi

    # Operands: firmware packages (update images, loaders) and folders, or any
    # file after an option that takes one.
    compopt -o filenames 2>/dev/null
    case "$prev" in
        --result-log|--sn-pool|--demo|--cainfo|--flash-file|import)
            COMPREPLY=( $(compgen -f -- "$cur") ) ;;
        *)
            COMPREPLY=( $(compgen -f -X '!*.img' -- "$cur") $(compgen -f -X '!*.bin' -- "$cur")
                        $(compgen -f -X '!*.json' -- "$cur") $(compgen -d -- "$cur") ) ;;
    esac
    return 0
}

complete -F _tessel tessel
