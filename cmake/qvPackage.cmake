# What gets installed, and the Debian packages made from it.
#
# Installed: the headers, one static archive libqv.a (all layers merged), with QV_SHARED the
# shared library libqv.so.0 (SONAME from the major version; only the qv namespace exported,
# see platform/qvExport.h), a CMake package (find_package(qv): qv::qv, qv::static, qv::shared)
# and a pkg-config file qv.pc. `cpack` (scripts/package.sh) splits them into libqv0, libqv-dev,
# qvmail and qvmail-window.

set(QV_LAYER_TARGETS "")
foreach(layer ${QV_LAYERS})
  list(APPEND QV_LAYER_TARGETS qv_${layer})
endforeach()

# libqv.a: the layers' archives merged into one.
set(QV_ARCHIVE "${PROJECT_BINARY_DIR}/lib/libqv.a")
set(QV_ARCHIVE_INPUTS "")
foreach(t ${QV_LAYER_TARGETS})
  list(APPEND QV_ARCHIVE_INPUTS "$<TARGET_FILE:${t}>")
endforeach()
add_custom_command(OUTPUT "${QV_ARCHIVE}"
  COMMAND "${CMAKE_COMMAND}" "-DAR=${CMAKE_AR}" "-DOUT=${QV_ARCHIVE}" "-DINPUTS=${QV_ARCHIVE_INPUTS}"
          -P "${PROJECT_SOURCE_DIR}/cmake/qvMergeArchives.cmake"
  DEPENDS ${QV_LAYER_TARGETS} "${PROJECT_SOURCE_DIR}/cmake/qvMergeArchives.cmake"
  COMMENT "Merging the layers into libqv.a" VERBATIM)
add_custom_target(qv_archive ALL DEPENDS "${QV_ARCHIVE}")

if(QV_SHARED)
  file(WRITE "${PROJECT_BINARY_DIR}/qv_shared.cpp" "// The shared library is made of the layers' objects.\n")
  add_library(qv_shared SHARED "${PROJECT_BINARY_DIR}/qv_shared.cpp")
  add_dependencies(qv_shared qv_archive)
  target_link_libraries(qv_shared PRIVATE -Wl,--whole-archive "${QV_ARCHIVE}" -Wl,--no-whole-archive
    OpenSSL::SSL OpenSSL::Crypto ${CMAKE_DL_LIBS} Threads::Threads)
  set_property(TARGET qv_shared APPEND PROPERTY LINK_DEPENDS "${QV_ARCHIVE}")
  target_link_options(qv_shared PRIVATE -Wl,--no-undefined -Wl,-z,relro -Wl,-z,now
    "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/qv.map")
  set_property(TARGET qv_shared APPEND PROPERTY LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/qv.map")
  target_include_directories(qv_shared INTERFACE "${PROJECT_SOURCE_DIR}/src")
  set_target_properties(qv_shared PROPERTIES OUTPUT_NAME qv VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR} LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/lib" INSTALL_RPATH "")
  install(TARGETS qv_shared LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT libqv0 NAMELINK_COMPONENT libqv-dev)
endif()

install(FILES "${QV_ARCHIVE}" DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libqv-dev)
foreach(h ${QV_HEADERS})
  get_filename_component(d "${h}" DIRECTORY)
  install(FILES "src/${h}" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/qv/${d}" COMPONENT libqv-dev)
endforeach()

# The CMake package. The private dependencies are named here once, for both library kinds.
include(CMakePackageConfigHelpers)
set(QV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qv)
configure_package_config_file(cmake/qvConfig.cmake.in "${PROJECT_BINARY_DIR}/qvConfig.cmake"
  INSTALL_DESTINATION ${QV_CMAKE_DIR} PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/qvConfigVersion.cmake" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/qvConfig.cmake" "${PROJECT_BINARY_DIR}/qvConfigVersion.cmake"
  DESTINATION ${QV_CMAKE_DIR} COMPONENT libqv-dev)

# pkg-config: `pkg-config --cflags --libs qv` (shared when installed), `--static` for libqv.a.
configure_file(cmake/qv.pc.in "${PROJECT_BINARY_DIR}/qv.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/qv.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT libqv-dev)

# Debian packages.
foreach(p libqv0 libqv-dev qvmail qvmail-window)
  configure_file(cmake/debian/copyright.in "${PROJECT_BINARY_DIR}/debian/${p}/copyright" @ONLY)
  set(QV_PACKAGE ${p})
  configure_file(cmake/debian/changelog.in "${PROJECT_BINARY_DIR}/debian/${p}/changelog.Debian" @ONLY)
  add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/debian/${p}/changelog.Debian.gz"
    COMMAND gzip -9nf -k "${PROJECT_BINARY_DIR}/debian/${p}/changelog.Debian"
    DEPENDS "${PROJECT_BINARY_DIR}/debian/${p}/changelog.Debian" VERBATIM)
  list(APPEND QV_CHANGELOGS "${PROJECT_BINARY_DIR}/debian/${p}/changelog.Debian.gz")
  install(FILES "${PROJECT_BINARY_DIR}/debian/${p}/copyright" "${PROJECT_BINARY_DIR}/debian/${p}/changelog.Debian.gz"
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${p} COMPONENT ${p}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
add_custom_target(qv_debian_docs ALL DEPENDS ${QV_CHANGELOGS})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qv)
set(CPACK_PACKAGE_VENDOR "qv developers")
set(CPACK_PACKAGE_CONTACT "qv developers <qv-devel@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL libqv0 libqv-dev qvmail qvmail-window)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "http://localhost/qv")
set(QV_DEB_VERSION "${PROJECT_VERSION}-1")
# Our own shared library is found in the package being built.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}/lib")
set(CPACK_DEBIAN_LIBQV0_PACKAGE_NAME libqv0)
set(CPACK_DEBIAN_LIBQV0_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBQV0_DESCRIPTION "mail through corporate proxies - shared library
qv is a C++20 internet-components library: SMTP with STARTTLS or
implicit TLS and AUTH, through HTTP CONNECT proxies (Basic, Digest,
NTLM, Negotiate) or SOCKS 4/4a/5 firewalls, MIME message composition,
DKIM and its own DNS client.

This package holds the shared library.")
# Kerberos (for Negotiate) and the PAC engine are opened at run time, when first needed.
set(CPACK_DEBIAN_LIBQV0_PACKAGE_RECOMMENDS "libgssapi-krb5-2, libpacparser1")
set(CPACK_DEBIAN_LIBQV0_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/cmake/debian/triggers")
set(CPACK_DEBIAN_LIBQV0_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_LIBQV-DEV_PACKAGE_NAME libqv-dev)
set(CPACK_DEBIAN_LIBQV-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBQV-DEV_PACKAGE_DEPENDS "libqv0 (= ${QV_DEB_VERSION}), libssl-dev, pkg-config")
set(CPACK_DEBIAN_LIBQV-DEV_DESCRIPTION "mail through corporate proxies - development files
qv is a C++20 internet-components library: SMTP with STARTTLS or
implicit TLS and AUTH, through HTTP CONNECT proxies (Basic, Digest,
NTLM, Negotiate) or SOCKS 4/4a/5 firewalls, MIME message composition,
DKIM and its own DNS client.

This package holds the headers, the static library, and the CMake
and pkg-config files.")
set(CPACK_DEBIAN_QVMAIL_PACKAGE_NAME qvmail)
set(CPACK_DEBIAN_QVMAIL_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_QVMAIL_DESCRIPTION "send mail through corporate HTTP proxies and SOCKS firewalls
qvmail sends a message over SMTP with STARTTLS or implicit TLS and
AUTH, directly, through an HTTP proxy's CONNECT tunnel (Basic, Digest,
NTLM, Negotiate) or through a SOCKS 4/4a/5 firewall.")
set(CPACK_DEBIAN_QVMAIL_PACKAGE_DEPENDS "libqv0 (= ${QV_DEB_VERSION})")
# The keyring and the queue's database are opened at run time, when a secret is asked of the
# keyring or a message queued.
set(CPACK_DEBIAN_QVMAIL_PACKAGE_RECOMMENDS "libsecret-1-0, libsqlite3-0")
set(CPACK_DEBIAN_QVMAIL-WINDOW_PACKAGE_NAME qvmail-window)
set(CPACK_DEBIAN_QVMAIL-WINDOW_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_QVMAIL-WINDOW_DESCRIPTION "send one letter through an HTTP proxy from a window
A small Qt window that sends one letter over SMTP through an HTTP
proxy's CONNECT tunnel, built on the qv library.")
set(CPACK_DEBIAN_QVMAIL-WINDOW_PACKAGE_DEPENDS "libqv0 (= ${QV_DEB_VERSION})")
include(CPack)
