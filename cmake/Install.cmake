# Where `cmake --install` puts the program, and the .deb CPack makes of it.
set(KELVO_APP_ID it.radiokelvo.KelvoPlayer)

install(TARGETS kelvo-player RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A shared object only the player opens: not executable, as Debian installs them.
install(TARGETS kelvo-web-view LIBRARY DESTINATION ${KELVO_MODULE_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES assets/desktop/${KELVO_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES assets/desktop/${KELVO_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES assets/pictures/icon.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps RENAME ${KELVO_APP_ID}.png)
install(FILES assets/pictures/icon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${KELVO_APP_ID}.svg)

# The manual page, with the version and the directories of this install.
set(KELVO_MODULE_DIR_FULL ${CMAKE_INSTALL_PREFIX}/${KELVO_MODULE_DIR})
configure_file(docs/kelvo-player.1.in kelvo-player.1 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kelvo-player.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvo-player)
set(CPACK_PACKAGE_VENDOR "Radio Kelvo")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Player KELVO")
set(CPACK_PACKAGE_DESCRIPTION "The desktop player of Radio Kelvo: the live stream, the station's pages and its contacts in one small window.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Radio Kelvo <redazione@radiokelvo.it>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# Libraries the binary and the web view module link come from
# dpkg-shlibdeps (WebKitGTK through the module); what the player loads at run
# time is named here: the https source, the decoders of every format a
# station may send (MP3 and HLS from -good, AAC from -bad, Vorbis and Opus
# from -base, FLAC from -good), the sound output, TLS from GIO's backend, and
# the pages' sandbox: bubblewrap, which confines each web process, and
# xdg-dbus-proxy, which filters its D-Bus traffic.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-pulseaudio | gstreamer1.0-alsa, glib-networking, bubblewrap, xdg-dbus-proxy")
include(CPack)
