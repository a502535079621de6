# Install rules, CMake package configurations and pkg-config files of the two
# libraries and the platform stand-ins.
#
#   find_package(Kora)     -> Kora::kora    (with Kora::tessa, Kora::npusim)
#   find_package(Devutil)  -> Devutil::devutil
#   pkg-config kora / devutil (tessa and npusim as their own .pc files)
#
# A board build (PROJECT_BOARD) installs no stand-in: libkora needs the
# board's platform libraries, which the board's sysroot already holds.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PROJECT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake)

# Public headers keep their paths from the repository root.  The installed
# set is exactly what the chief header includes, directly or further down;
# the libraries' internal headers stay behind.
function(project_install_public_headers root_header)
  set(pending ${root_header})
  set(seen)
  while(pending)
    list(POP_FRONT pending header)
    if(header IN_LIST seen OR NOT EXISTS ${PROJECT_SOURCE_DIR}/${header})
      continue()
    endif()
    list(APPEND seen ${header})
    file(STRINGS ${PROJECT_SOURCE_DIR}/${header} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
      list(APPEND pending ${inc})
    endforeach()
  endwhile()
  foreach(header ${seen})
    get_filename_component(dir ${header} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir}
      COMPONENT devel)
  endforeach()
endfunction()

# Installed libraries find each other next to themselves.
foreach(t kora devutil tessa npusim)
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
endforeach()

# project_install_program(target): installs a command-line program into the
# prefix's bin directory with a run path relative to its own location, so that
# it starts from wherever the prefix lies (no LD_LIBRARY_PATH).
file(RELATIVE_PATH PROJECT_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
function(project_install_program target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${PROJECT_BIN_TO_LIB}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endfunction()

set(KORA_PLATFORM_TARGETS)
foreach(t tessa npusim)
  if(TARGET ${t})
    list(APPEND KORA_PLATFORM_TARGETS ${t})
  endif()
endforeach()
install(TARGETS kora ${KORA_PLATFORM_TARGETS} EXPORT KoraTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT devel
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS devutil EXPORT DevutilTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT devel
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

project_install_public_headers(kora/core/kora.h)
project_install_public_headers(devutil/devutil.h)
if(NOT PROJECT_BOARD)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/platform COMPONENT devel FILES_MATCHING PATTERN "*.h")
endif()

foreach(pkg Kora Devutil)
  install(EXPORT ${pkg}Targets NAMESPACE ${pkg}:: DESTINATION ${PROJECT_CMAKE_DIR}/${pkg}
    COMPONENT devel)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/templates/${pkg}Config.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/${pkg}Config.cmake
    INSTALL_DESTINATION ${PROJECT_CMAKE_DIR}/${pkg})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${pkg}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pkg}Config.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/${pkg}ConfigVersion.cmake
    DESTINATION ${PROJECT_CMAKE_DIR}/${pkg} COMPONENT devel)
endforeach()

# pkg-config: prefix-relative, so that an installed tree can be moved.
file(RELATIVE_PATH PC_PREFIX_FROM_PCDIR /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" PC_PREFIX_FROM_PCDIR "${PC_PREFIX_FROM_PCDIR}")
# The stand-ins have .pc files of their own and are public link
# dependencies; the board's libraries are private ones, needed only where
# libkora is linked statically.
if(PROJECT_BOARD)
  set(KORA_PC_PLATFORM "")
  set(KORA_PC_PLATFORM_LIBS "")
  set(KORA_PC_PRIVATE_LIBS "")
  foreach(name ${PROJECT_BOARD_PLATFORM_LIBS})
    string(APPEND KORA_PC_PRIVATE_LIBS "-l${name} ")
  endforeach()
else()
  string(REPLACE ";" " " KORA_PC_PLATFORM "${KORA_PLATFORM_TARGETS}")
  string(REPLACE ";" " -l" KORA_PC_PLATFORM_LIBS "-l${KORA_PLATFORM_TARGETS}")
  string(APPEND KORA_PC_PLATFORM " ")
  set(KORA_PC_PLATFORM_LIBS " ${KORA_PC_PLATFORM_LIBS}")
  set(KORA_PC_PRIVATE_LIBS "")
endif()
foreach(pc kora devutil tessa npusim)
  if(TARGET ${pc})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/${pc}.pc.in
      ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${pc}.pc
      DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)
  endif()
endforeach()
