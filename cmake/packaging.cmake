# Desktop integration files, manual pages and the two Debian packages of one build:
#   velmora-launcher   for players: the launcher, velmora-update, the verifier, the desktop files
#   velmora-publisher  for the publisher: velmora-publish

install(FILES packaging/com.velmora.Launcher.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT player)
install(FILES packaging/com.velmora.Launcher.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT player)
install(FILES packaging/com.velmora.Launcher.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT player)

# Manual pages made from each command-line tool's own --help and --version, so they cannot
# drift from the program.
find_program(VELMORA_HELP2MAN help2man)
if(VELMORA_HELP2MAN)
    set(pages)
    set(velmora-update_name "install, update, repair or check the game Velmora without a window")
    set(velmora-update_component player)
    set(velmora-publish_name "make signed update channels of the game Velmora, verify and prune them")
    set(velmora-publish_component publisher)
    set(velmora-launcher_name "the launcher of the game Velmora: installs, updates and starts it")
    set(velmora-launcher_component player)
    set(tools velmora-update velmora-publish)
    if(TARGET velmora-launcher)
        list(APPEND tools velmora-launcher) # answers --help and --version without a display
    endif()
    foreach(tool IN LISTS tools)
        set(component ${${tool}_component})
        set(page "${CMAKE_BINARY_DIR}/man/${tool}.1.gz")
        add_custom_command(
            OUTPUT "${page}"
            COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/man"
            COMMAND "${VELMORA_HELP2MAN}" --no-info --section=1 --source=Velmora
                    --name=${${tool}_name}
                    --output=${CMAKE_BINARY_DIR}/man/${tool}.1 $<TARGET_FILE:${tool}>
            COMMAND gzip -9nf "${CMAKE_BINARY_DIR}/man/${tool}.1"
            DEPENDS ${tool}
            COMMENT "Manual page of ${tool}"
            VERBATIM)
        list(APPEND pages "${page}")
        install(FILES "${page}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
    endforeach()
    add_custom_target(velmora-man ALL DEPENDS ${pages})
else()
    message(WARNING "help2man not found: the packages will have no manual pages")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# A build without the window (scripts/package.sh --tools) makes the publisher's package alone.
if(VELMORA_UI)
    set(CPACK_COMPONENTS_ALL player publisher)
else()
    set(CPACK_COMPONENTS_ALL publisher)
endif()
set(CPACK_PACKAGE_NAME velmora-launcher)
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Launcher of the game Velmora: installs, updates and starts it")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Velmora <launcher@${VELMORA_PUBLISHER_SITE}>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${VELMORA_PUBLISHER_SITE}/")
# Shared libraries are found by dpkg-shlibdeps; the QML modules and the fonts are loaded at run
# time, so they are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_PLAYER_PACKAGE_NAME velmora-launcher)
set(CPACK_DEBIAN_PLAYER_PACKAGE_SECTION games)
set(CPACK_COMPONENT_PLAYER_DESCRIPTION
    "Launcher of the game Velmora: installs, updates and starts it\n The launcher checks the game's signed update channel, installs or updates the game in its own data folder and starts it; velmora-update does the same without a window.")
set(CPACK_DEBIAN_PLAYER_PACKAGE_DEPENDS
    "qml6-module-qtquick, qml6-module-qtquick-window, qml6-module-qtquick-controls, qml6-module-qtquick-templates, qml6-module-qtquick-layouts, qml6-module-qtqml-workerscript, ca-certificates")
set(CPACK_DEBIAN_PLAYER_PACKAGE_RECOMMENDS "fonts-linuxlibertine")

set(CPACK_DEBIAN_PUBLISHER_PACKAGE_NAME velmora-publisher)
set(CPACK_DEBIAN_PUBLISHER_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_PUBLISHER_DESCRIPTION
    "Publisher's tools of the Velmora launcher\n velmora-publish makes the publisher's key, turns a build of the game into a signed update channel, verifies a channel folder or URL and prunes old objects.")
include(CPack)
