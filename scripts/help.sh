# What the scripts answer and print alike: --help, --version and the heading of each stage.
# Sourced by the scripts before anything else runs.

# The --help of a script: its leading comment block, from the line after "#!" to the first line
# that is not a comment.
velmora_help() {
    sed -n '2,/^[^#]/{/^#/!q;s/^# \{0,1\}//p}' "$1"
}

# velmora_options SCRIPT VERSION [ARGUMENT]: the options every script answers alike. --help or -h
# prints SCRIPT's --help, --version prints VERSION ("NAME 1.0"), and either exits 0; anything
# else returns, for the script to go on.
velmora_options() {
    case "${3:-}" in
    --help | -h)
        velmora_help "$1"
        exit 0
        ;;
    --version)
        echo "$2"
        exit 0
        ;;
    esac
}

# velmora_stage TEXT...: the heading of the stage that begins, after a blank line.
velmora_stage() { printf '\n== %s\n' "$*"; }
