# The library as a CMake package, TickerhallWebSocket: its static libraries
# (the record table too, which the dataset library binds), their headers in
# include/tickerhall, and the targets a program links:
#   find_package(TickerhallWebSocket 1.0 REQUIRED)
#   target_link_libraries(my_server PRIVATE TickerhallWebSocket::tvqwebsocket)
# Included by Source/CMakeLists.txt, so the library built alone installs the
# same package. Everything here is the "dev" component.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/TickerhallWebSocket)
set(header_dir ${CMAKE_INSTALL_INCLUDEDIR}/tickerhall)

# A program built on the package compiles as C++20, as the headers need.
foreach(target tvqwebsocket tvqwebsocket_dataset tickerhall_recordtable)
  target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:${header_dir}>)
  target_compile_features(${target} INTERFACE cxx_std_20)
endforeach()
install(TARGETS tvqwebsocket tvqwebsocket_dataset tickerhall_recordtable
        EXPORT TickerhallWebSocketTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(EXPORT TickerhallWebSocketTargets NAMESPACE TickerhallWebSocket::
        DESTINATION ${package_dir} COMPONENT dev)

# The headers are chosen when installing, from what they say then: every
# header whose first line says it is public, and what those include.
get_filename_component(tree ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
install(CODE "
  set(header_folders \"${tree}/Source;${tree}/RecordTable\")
  set(header_destination \"\${CMAKE_INSTALL_PREFIX}/${header_dir}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/InstallPublicHeaders.cmake\")
" COMPONENT dev)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TickerhallWebSocketConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/TickerhallWebSocketConfig.cmake INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TickerhallWebSocketConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TickerhallWebSocketConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/TickerhallWebSocketConfigVersion.cmake
        DESTINATION ${package_dir} COMPONENT dev)
