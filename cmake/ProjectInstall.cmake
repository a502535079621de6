# Install rules, CMake package configurations and pkg-config files of the two
# libraries and the platform stand-ins.
#
#   find_package(Kora)     -> Kora::kora    (with Kora::tessa, Kora::npusim)
#   find_package(Devutil)  -> Devutil::devutil
#   pkg-config kora / devutil (tessa and npusim as their own .pc files)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PROJECT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake)

# Public headers keep their paths from the repository root; internal headers
# of the libraries are not installed.
set(PROJECT_INTERNAL_HEADERS "log.h;*_internal.h;*-inl.h;*_kernels.h")
function(project_install_headers dir)
  set(excludes)
  foreach(pattern ${PROJECT_INTERNAL_HEADERS})
    list(APPEND excludes PATTERN "${pattern}" EXCLUDE)
  endforeach()
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir}
    COMPONENT devel FILES_MATCHING PATTERN "*.h" ${excludes})
endfunction()

# Installed libraries find each other next to themselves.
foreach(t kora devutil tessa npusim)
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
endforeach()

set(KORA_PLATFORM_TARGETS tessa)
if(TARGET npusim)
  list(APPEND KORA_PLATFORM_TARGETS npusim)
endif()
install(TARGETS kora ${KORA_PLATFORM_TARGETS} EXPORT KoraTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT devel
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS devutil EXPORT DevutilTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT devel
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

project_install_headers(kora)
project_install_headers(devutil)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/platform COMPONENT devel FILES_MATCHING PATTERN "*.h")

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
set(KORA_PC_PLATFORM tessa)
if(TARGET npusim)
  string(APPEND KORA_PC_PLATFORM " npusim")
endif()
string(REPLACE " " " -l" KORA_PC_PLATFORM_LIBS "-l${KORA_PC_PLATFORM}")
foreach(pc kora devutil tessa npusim)
  if(TARGET ${pc})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/${pc}.pc.in
      ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${pc}.pc
      DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)
  endif()
endforeach()
