# Where `cmake --install` puts the program (the Filesystem Hierarchy
# Standard's places under the prefix), and the .deb packages CPack makes of
# it: "tickerhall" (the runtime component: the two programs, the live page,
# the systemd unit, the README) and "tickerhall-dev" (the dev component: the
# library as a CMake package, see TickerhallWebSocketInstall.cmake).
#   cpack --config BUILD/CPackConfig.cmake -B OUT
include(GNUInstallDirs)

install(TARGETS tickerhall tickerhall-headless RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
# The window's browser buttons look for the page next to the executable,
# then in ../share/tickerhall (tvqPageFolder).
install(FILES ${PROJECT_SOURCE_DIR}/web/wsquotes.html DESTINATION ${CMAKE_INSTALL_DATADIR}/tickerhall COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tickerhall COMPONENT runtime)
# systemd looks in lib/systemd/system whatever the libraries' folder is.
if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/tickerhall.service)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/tickerhall.service DESTINATION lib/systemd/system COMPONENT runtime)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tickerhall)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tickerhall")
set(CPACK_PACKAGE_CONTACT "Tickerhall maintainers <tickerhall@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The programs without their debugging sections (static archives are left
# as they are).
set(CPACK_STRIP_FILES ON)
# Depends from the shared libraries the programs link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME tickerhall)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "live quote table over WebSocket
Tickerhall publishes a live 20-row quote table to browsers over
WebSocket: tickerhall-headless for servers (with a systemd unit),
tickerhall for a desktop with a Qt window, and the live page.")
# The library is static: its package holds headers, archives and the CMake
# files, and a program built on it needs OpenSSL's development files.
set(CPACK_DEBIAN_DEV_PACKAGE_NAME tickerhall-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libssl-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "Tickerhall's WebSocket server library (development files)
The static WebSocket server library Tickerhall is built on, as the CMake
package TickerhallWebSocket, with examples in the source tree.")
include(CPack)
