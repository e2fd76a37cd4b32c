# The release archive: the driver files of the board list, varnhost for this machine with its
# 32-bit x86 and ARM builds, the board sheets, a README written for the unpacked archive
# (docs/release-README.md) and SHA256SUMS over all of them.
# `cmake --install build --prefix DIR` lays it out; `cpack` (run in build/) packs it as
# varn-<version>-Linux.tar.gz.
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

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME varn)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VARN board drivers and varnhost")
include(CPack)
