# velmora_stage(TARGET PUBLIC|PRIVATE PATH...): makes each PATH, a file or a folder of the source
# tree named from the project root ("platform", "platform/words.h"), reachable to TARGET as
# #include "PATH" (a folder's files as "PATH/file.h"), and with PUBLIC to every target that links
# TARGET too. Includes name their folder from the project root, but no folder of the project is
# on any include path: each target sees exactly what it and the targets it links stage, so an
# include that points the wrong way fails to build ("No such file or directory").
#
# The folder is kept as TARGET's property VELMORA_STAGE_PUBLIC or VELMORA_STAGE_PRIVATE, for a
# target that is to see what TARGET's own sources see (a library's own test program).
#
# The paths are linked into a folder of TARGET's own in the build tree, emptied at the first call
# of each configuration, so a path no longer staged is gone from it.
function(velmora_stage target scope)
    if(NOT scope MATCHES "^(PUBLIC|PRIVATE)$")
        message(FATAL_ERROR "velmora_stage(${target}): PUBLIC or PRIVATE, not '${scope}'")
    endif()
    string(TOLOWER "${scope}" kind)
    set(stage "${CMAKE_CURRENT_BINARY_DIR}/stage/${target}/${kind}")
    get_property(made GLOBAL PROPERTY "velmora_stage:${stage}")
    if(NOT made)
        # Only the links go: REMOVE_RECURSE does not follow a link into the source tree.
        file(REMOVE_RECURSE "${stage}")
        set_property(GLOBAL PROPERTY "velmora_stage:${stage}" TRUE)
    endif()
    foreach(path IN LISTS ARGN)
        if(NOT EXISTS "${PROJECT_SOURCE_DIR}/${path}")
            message(FATAL_ERROR "velmora_stage(${target}): no ${path} in the source tree")
        endif()
        cmake_path(GET path PARENT_PATH parent)
        file(MAKE_DIRECTORY "${stage}/${parent}")
        file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${path}" "${stage}/${path}" SYMBOLIC)
    endforeach()
    target_include_directories(${target} ${scope} "${stage}")
    set_target_properties(${target} PROPERTIES VELMORA_STAGE_${scope} "${stage}")
endfunction()
