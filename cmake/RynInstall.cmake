# Installing like a C library (docs/install.md): versioned shared libraries
# with their SONAME and development links, the public headers, pkg-config
# files, a CMake package (find_package(RYNService)), the Java bindings, the
# `ryn` tool and the examples; and the Debian package (cpack -G DEB).
#
# Every installed path is relative to the prefix, and the run paths are
# relative to the installed binaries ($ORIGIN), so `cmake --install
# --prefix ANY` and the package both work without LD_LIBRARY_PATH.
include(CMakePackageConfigHelpers)

set(RYN_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/RYNService)
set(RYN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/RYNService)
set(RYN_INSTALL_JNIDIR ${CMAKE_INSTALL_LIBDIR}/jni)
set(RYN_INSTALL_JARDIR ${CMAKE_INSTALL_DATADIR}/java)
set(RYN_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/rynservice)

# libRYNService.so.1 (SONAME) -> libRYNService.so.1.0.0, and the development
# link libRYNService.so; the same for the device bridge.
set_target_properties(RYNService PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} EXPORT_NAME RYNService)
target_include_directories(RYNService INTERFACE
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${RYN_INSTALL_INCLUDEDIR}>)
add_library(RYNService::RYNService ALIAS RYNService)
set(_ryn_targets RYNService)
# Every public header; RynBridge.h goes with the bridge.
file(GLOB _ryn_headers ${CMAKE_SOURCE_DIR}/include/*.h)
list(FILTER _ryn_headers EXCLUDE REGEX "/RynBridge\\.h$")
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/include)

if(TARGET RynBridge)
  set_target_properties(RynBridge PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} EXPORT_NAME RynBridge
    INSTALL_RPATH "$ORIGIN")
  target_include_directories(RynBridge INTERFACE
    $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${RYN_INSTALL_INCLUDEDIR}>)
  add_library(RYNService::RynBridge ALIAS RynBridge)
  list(APPEND _ryn_targets RynBridge)
  list(APPEND _ryn_headers ${CMAKE_SOURCE_DIR}/include/RynBridge.h)
endif()

install(TARGETS ${_ryn_targets} EXPORT RYNServiceTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development)
install(FILES ${_ryn_headers} DESTINATION ${RYN_INSTALL_INCLUDEDIR})

# The JNI library keeps its plain name (System.loadLibrary asks for
# libRynBridgeJni.so) and lives in lib/jni, which Debian's JVMs search.
if(TARGET RynBridgeJni)
  set_target_properties(RynBridgeJni PROPERTIES INSTALL_RPATH "$ORIGIN/..")
  install(TARGETS RynBridgeJni LIBRARY DESTINATION ${RYN_INSTALL_JNIDIR})
  install_jar(rynbridge_jar DESTINATION ${RYN_INSTALL_JARDIR})
  set(RYN_HAVE_JAR ON)
else()
  set(RYN_HAVE_JAR OFF)
endif()

if(TARGET ryn)
  install(TARGETS ryn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# pkg-config: rynservice.pc and rynbridge.pc, relocatable (prefix from
# the file's own place).
file(RELATIVE_PATH _ryn_pc_to_prefix ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" _ryn_pc_to_prefix "${_ryn_pc_to_prefix}")
set(RYN_PC_PREFIX "\${pcfiledir}/${_ryn_pc_to_prefix}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/rynservice.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/rynservice.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/rynservice.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(TARGET RynBridge)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/rynbridge.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/rynbridge.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/rynbridge.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

# CMake package: RYNService::RYNService and RYNService::RynBridge.
install(EXPORT RYNServiceTargets NAMESPACE RYNService:: DESTINATION ${RYN_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/RYNServiceConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/RYNServiceConfig.cmake
  INSTALL_DESTINATION ${RYN_INSTALL_CMAKEDIR}
  PATH_VARS RYN_INSTALL_JARDIR RYN_INSTALL_JNIDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/RYNServiceConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/RYNServiceConfig.cmake ${CMAKE_BINARY_DIR}/cmake/RYNServiceConfigVersion.cmake
  DESTINATION ${RYN_INSTALL_CMAKEDIR})

# Documentation and the examples, ready to build against the installation.
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/troubleshooting.md ${CMAKE_SOURCE_DIR}/docs/ryn.md
              ${CMAKE_SOURCE_DIR}/docs/install.md
  DESTINATION ${RYN_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${RYN_INSTALL_DOCDIR}/examples)

# The Debian package: one package with the libraries, the headers, the
# tool and the bindings. dpkg-shlibdeps computes the dependencies; the
# generated shlibs file also makes dpkg run ldconfig on install and removal.
set(CPACK_PACKAGE_NAME rynservice)
set(CPACK_PACKAGE_VENDOR "RYNService")
set(CPACK_PACKAGE_CONTACT "RYNService maintainers <rynservice@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Host library for payment terminals (serial PPP or LAN, TLS)")
set(CPACK_PACKAGE_DESCRIPTION
  "libRYNService lets a point-of-sale application reach a payment terminal attached by USB-serial or RS232 (PPP and a user-space TCP/IP stack) or on the LAN (TCP, optionally TLS 1.2). The package holds the library, the device bridge, the Java bindings, the headers with pkg-config and CMake files, and the ryn command-line tool.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
include(CPack)
