# Where `cmake --install` puts the program: what debian/rules packages, and
# what `cmake --install build` puts under /usr/local.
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
