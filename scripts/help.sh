# The --help of a script: its leading comment block, from the line after "#!" to the first line
# that is not a comment. Sourced by the scripts before anything else runs.
velmora_help() {
    sed -n '2,/^[^#]/{/^#/!q;s/^# \{0,1\}//p}' "$1"
}
