# bash completion for halverd: commands, options, parameter keys and their values, the bundle
# identifiers of the action plug-ins found, and file names elsewhere.

_halverd_keys="userName shortName passwordHint userImagePath userLanguage imageRoot adminGroup"
_halverd_bool_keys="isAdministrator autoLoginUser"

# The first field of each line that `halverd ARGUMENTS` prints (the program being completed).
_halverd_first_fields() {
    "${COMP_WORDS[0]}" "$@" 2>/dev/null | cut -f1
}

# bash splits the line at the characters of COMP_WORDBREAKS ("=" and ":" among them), so that
# "userLanguage=de" reaches the function as three words. The words as typed (joined again where
# no blank separates them, up to the cursor) go to `words`, the one being completed to `cword`.
_halverd_words() {
    words=()
    cword=0
    local line=${COMP_LINE:0:COMP_POINT} i j=-1 word rest
    for ((i = 0; i <= COMP_CWORD && i < ${#COMP_WORDS[@]}; i++)); do
        word=${COMP_WORDS[i]}
        rest=${line#"${line%%[![:blank:]]*}"}
        if ((j >= 0 && ${#rest} == ${#line})); then
            words[j]+=$word
        else
            words[++j]=$word
        fi
        line=${rest:${#word}}
    done
    cword=$j
}

# COMPREPLY for candidates that each begin with `cur`, the whole word: readline replaces only
# the text after the word's last "=" or ":", so that much is taken off each candidate.
_halverd_reply() {  # _halverd_reply CUR CANDIDATE...
    local cur=$1 prefix=${1%"${1##*[=:]}"} candidate
    shift
    COMPREPLY=()
    for candidate in "$@"; do
        [[ $candidate == "$cur"* ]] && COMPREPLY+=("${candidate#"$prefix"}")
    done
}

_halverd() {
    local words cword
    _halverd_words
    local cur=${words[cword]} prev=${words[cword-1]}
    local commands="run new set update show add remove export languages edit actions help"
    COMPREPLY=()
    if ((cword == 1)); then
        _halverd_reply "$cur" $commands --help --version
        return
    fi
    local command=${words[1]} options valued
    case $command in
        run) options="--input --output --format --env"; valued="--input --output --format" ;;
        new) options="--force" ;;
        set) options="--action --bool --unset --password --password-reference"
             valued="--action --bool --unset --password-reference" ;;
        show) options="--format"; valued="--format" ;;
        add) options="--at"; valued="--at" ;;
        export) options="--as --action --output --uid --output-dir"; valued="--as --action --output --uid --output-dir" ;;
        help) ((cword == 2)) && _halverd_reply "$cur" $commands; return ;;
        update | remove | languages | edit | actions) ;;
        *) return ;;
    esac

    # An option's value, given as the next word or after "=" (--format=json).
    local option="" value=$cur
    if [[ $cur == --*=* ]]; then
        option=${cur%%=*}
        value=${cur#*=}
    elif [[ " $valued " == *" $prev "* ]]; then
        option=$prev
    fi
    local formats="xml json" candidate list=()
    [[ $command == run ]] && formats="xml binary json"
    case $option in
        --format) for candidate in $formats; do list+=("${cur%"$value"}$candidate"); done ;;
        --as) for candidate in cloud-init systemd-user systemd-userdb; do list+=("${cur%"$value"}$candidate"); done ;;
        --output-dir)
            mapfile -t list < <(compgen -d -- "$value")
            [[ $cur == --*=* ]] && list=("${list[@]/#/$option=}") ;;
        --input | --output)
            mapfile -t list < <(compgen -f -- "$value")
            [[ - == "$value"* ]] && list+=(-)
            [[ $cur == --*=* ]] && list=("${list[@]/#/$option=}") ;;
        --bool)
            for candidate in $_halverd_bool_keys; do list+=("$candidate=yes" "$candidate=no"); done
            [[ $cur == --*=* ]] && list=("${list[@]/#/--bool=}") ;;
        --unset)
            for candidate in $_halverd_keys $_halverd_bool_keys password; do list+=("${cur%"$value"}$candidate"); done ;;
        --action | --at | --password-reference) return ;;
    esac
    if [[ -n $option ]]; then
        _halverd_reply "$cur" "${list[@]}"
        return
    fi

    if [[ $cur == -* ]]; then
        _halverd_reply "$cur" $options --help
        return
    fi

    # Which positional argument this is: the words before it, less options and their values.
    local i positional=0
    for ((i = 2; i < cword; i++)); do
        local word=${words[i]}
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
            ((positional == 1)) && _halverd_reply "$cur" $(_halverd_first_fields actions) ;;
        set)
            if [[ $cur == userLanguage=* ]]; then
                local language
                for language in $(_halverd_first_fields languages); do list+=("userLanguage=$language"); done
                _halverd_reply "$cur" "${list[@]}"
            else
                for candidate in $_halverd_keys; do list+=("$candidate="); done
                _halverd_reply "$cur" "${list[@]}"
                compopt -o nospace 2>/dev/null
            fi ;;
    esac
}

complete -o default -F _halverd halverd
