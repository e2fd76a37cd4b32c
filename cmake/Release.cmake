# The release archive: the driver files of the board list, varnhost for this machine with its
# 32-bit x86 and ARM builds, the board sheets, a README written for the unpacked archive
# (docs/release-README.md) and SHA256SUMS over all of them.
# `cmake --install build --prefix DIR` lays it out; `cpack` (run in build/) packs it as
# varn-<version>-Linux.tar.gz, and `cpack -G DEB` as a Debian package (below).
# Installing and packing take the files as the last build left them in dist/; they start no build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(release_drivers "")
foreach(file IN LISTS VARN_DRIVER_FILE_NAMES)
  # Without the cross trees only the configuration builds are this tree's.
  if(VARN_WITH_CROSS OR file MATCHES "\\.dll$")
    list(APPEND release_drivers "${VARN_DIST}/${file}")
  endif()
endforeach()
install(FILES ${release_drivers} DESTINATION .)
install(PROGRAMS "${VARN_DIST}/bin/varnhost" DESTINATION bin)
if(VARN_WITH_CROSS)
  install(PROGRAMS "${VARN_DIST}/bin/varnhost_i386" "${VARN_DIST}/bin/varnhost_ARMV4" DESTINATION bin)
endif()
set(release_sheets ${VARN_BOARD_WORDS})
list(TRANSFORM release_sheets REPLACE "(.+)" "${VARN_DIST}/docs/boards/\\1.md")
install(FILES ${release_sheets} DESTINATION docs/boards)
install(FILES docs/release-README.md DESTINATION . RENAME README.md)
# The manifest last, over the files installed before it (not whatever else the prefix holds), in
# the form `sha256sum -c` reads.
install(CODE [[
  set(manifest "")
  set(files ${CMAKE_INSTALL_MANIFEST_FILES})
  list(SORT files)
  foreach(f IN LISTS files)
    file(RELATIVE_PATH name "${CMAKE_INSTALL_PREFIX}" "${f}")
    file(SHA256 "$ENV{DESTDIR}${f}" hash)
    string(APPEND manifest "${hash}  ${name}\n")
  endforeach()
  file(WRITE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/SHA256SUMS" "${manifest}")
]])

# The Debian package (`cpack -G DEB`): the same files under /usr/lib/varn (the drivers in the folder
# above bin/, as varnhost looks for them), /usr/bin/varnhost, the systemd unit varnhost@.service
# taking a project folder, a manual page, the copyright, a changelog and lintian's overrides with
# their reasons.
# Those belong to the component "system", which the release archive and `cmake --install` leave out.
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/packaging")
file(CREATE_LINK ../lib/varn/bin/varnhost "${CMAKE_BINARY_DIR}/packaging/varnhost" SYMBOLIC)
# The date of the release's commit would do as well; the configure time is what is at hand.
string(TIMESTAMP package_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${CMAKE_BINARY_DIR}/packaging/changelog"
     "varn (${PROJECT_VERSION}) unstable; urgency=medium\n\n  * Release ${PROJECT_VERSION}.\n\n"
     " -- VARN maintainers <maintainers@varn.invalid>  ${package_date}\n")
install(FILES "${CMAKE_BINARY_DIR}/packaging/varnhost" DESTINATION /usr/bin COMPONENT system EXCLUDE_FROM_ALL)
install(FILES packaging/varnhost@.service DESTINATION /lib/systemd/system COMPONENT system EXCLUDE_FROM_ALL)
install(FILES packaging/copyright DESTINATION /usr/share/doc/varn COMPONENT system EXCLUDE_FROM_ALL)
install(FILES packaging/lintian-overrides DESTINATION /usr/share/lintian/overrides RENAME varn COMPONENT system
        EXCLUDE_FROM_ALL)
execute_process(COMMAND gzip -9nf "${CMAKE_BINARY_DIR}/packaging/changelog")
install(FILES "${CMAKE_BINARY_DIR}/packaging/changelog.gz" DESTINATION /usr/share/doc/varn COMPONENT system
        EXCLUDE_FROM_ALL)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/packaging/varnhost.1")
file(COPY packaging/varnhost.1 DESTINATION "${CMAKE_BINARY_DIR}/packaging")
execute_process(COMMAND gzip -9nf "${CMAKE_BINARY_DIR}/packaging/varnhost.1")
install(FILES "${CMAKE_BINARY_DIR}/packaging/varnhost.1.gz" DESTINATION /usr/share/man/man1 COMPONENT system
        EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME varn)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "drivers for the VARN I/O boards, and the host that runs them")
set(CPACK_PACKAGE_CONTACT "VARN maintainers <maintainers@varn.invalid>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, libsystemd0")
# The 32-bit x86 build runs through the i686 cross libraries' loader where they are installed; the
# ARM build under qemu-arm with the ARM libraries.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qemu-user, libc6-armel-cross, libstdc++6-armel-cross, libc6-i386-cross, libstdc++6-i386-cross")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "The drivers of the VARN PC-bus I/O boards in their x86 and ARM runtime\n"
       "builds and their configuration builds; varnhost, with its 32-bit x86 and\n"
       "ARM builds, which runs them against simulated boards or real ports; the\n"
       "board sheets; and the systemd unit varnhost@.service, which runs a\n"
       "project's devices behind one Modbus TCP gateway.")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/packaging/cpack_options.cmake")
include(CPack)
