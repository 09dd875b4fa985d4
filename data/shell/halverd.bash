# bash completion for halverd: commands, options, parameter keys and their values, the bundle
# identifiers of the action plug-ins found, and file names elsewhere.

_halverd_keys="userName shortName passwordHint userImagePath userLanguage imageRoot adminGroup"
_halverd_bool_keys="isAdministrator autoLoginUser"

# The first field of each line that `halverd ARGUMENTS` prints (the program being completed).
_halverd_first_fields() {
    "${COMP_WORDS[0]}" "$@" 2>/dev/null | cut -f1
}

_halverd() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="run new set update show add remove export languages edit actions"
    COMPREPLY=()
    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi
    local command=${COMP_WORDS[1]} options valued
    case $command in
        run) options="--input --output --format --env"; valued="--input --output --format" ;;
        new) options="--force" ;;
        set) options="--action --bool --unset --password"; valued="--action --bool --unset" ;;
        show) options="--format"; valued="--format" ;;
        add) options="--at"; valued="--at" ;;
        export) options="--as --action --output --uid --output-dir"; valued="--as --action --output --uid --output-dir" ;;
        update | remove | languages | edit | actions) ;;
        *) return ;;
    esac

    case $prev in
        --format)
            if [[ $command == run ]]; then COMPREPLY=($(compgen -W "xml binary json" -- "$cur"))
            else COMPREPLY=($(compgen -W "xml json" -- "$cur")); fi
            return ;;
        --as) COMPREPLY=($(compgen -W "cloud-init systemd-user systemd-userdb" -- "$cur")); return ;;
        --output-dir) COMPREPLY=($(compgen -d -- "$cur")); return ;;
        --input | --output) COMPREPLY=($(compgen -f -- "$cur")); [[ - == "$cur"* ]] && COMPREPLY+=(-); return ;;
        --action | --at | --uid) return ;;
        --bool)
            local key words=""
            for key in $_halverd_bool_keys; do words+=" $key=yes $key=no"; done
            COMPREPLY=($(compgen -W "$words" -- "$cur"))
            return ;;
        --unset) COMPREPLY=($(compgen -W "$_halverd_keys $_halverd_bool_keys password" -- "$cur")); return ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
        return
    fi

    # Which positional argument this is: the words before it, less options and their values.
    local i positional=0
    for ((i = 2; i < COMP_CWORD; i++)); do
        local word=${COMP_WORDS[i]}
        if [[ $word == --*=* ]]; then continue; fi
        if [[ $word == -?* ]]; then
            [[ " $valued " == *" $word "* ]] && ((i++))
            continue
        fi
        ((positional++))
    done
    ((positional == 0)) && return  # WORKFLOW: file names (complete -o default)

    case $command in
        add)
            ((positional == 1)) && COMPREPLY=($(compgen -W "$(_halverd_first_fields actions)" -- "$cur")) ;;
        set)
            if [[ $cur == userLanguage=* ]]; then
                COMPREPLY=($(compgen -P userLanguage= -W "$(_halverd_first_fields languages)" -- "${cur#userLanguage=}"))
            else
                local key words=""
                for key in $_halverd_keys; do words+=" $key="; done
                COMPREPLY=($(compgen -W "$words" -- "$cur"))
                compopt -o nospace 2>/dev/null
            fi ;;
    esac
}

complete -o default -F _halverd halverd
