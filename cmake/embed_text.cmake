# velmora_embed_text(TEMPLATE PLACEHOLDER TEXT OUTPUT): writes OUTPUT, the file TEMPLATE with the
# token PLACEHOLDER replaced by TEXT as it is (no @VAR@ substitution of the text), so that a file's
# text is compiled in. OUTPUT changes only when its content does, and a change of TEMPLATE
# configures the build again.
function(velmora_embed_text template placeholder text output)
    file(READ "${template}" content)
    string(REPLACE "${placeholder}" "${text}" content "${content}")
    file(WRITE "${output}.new" "${content}")
    configure_file("${output}.new" "${output}" COPYONLY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${template}")
endfunction()
