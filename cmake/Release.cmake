# The release archive: the 51 driver files, varnhost for this machine with its 32-bit x86 and ARM
# builds, the board sheets, and SHA256SUMS over all of them. `cmake --install build --prefix DIR`
# lays it out; `cpack` (run in build/) packs it as varn-<version>-Linux.tar.gz.
# Installing and packing take the files as the last build left them; they start no build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
install(DIRECTORY "${VARN_DIST}/" DESTINATION .
        FILES_MATCHING PATTERN "*.dll" PATTERN "*.drv" PATTERN "bin" EXCLUDE PATTERN "docs" EXCLUDE)
install(PROGRAMS "${VARN_DIST}/bin/varnhost" DESTINATION bin)
if(VARN_WITH_CROSS)
  install(PROGRAMS "${VARN_DIST}/bin/varnhost_i386" "${VARN_DIST}/bin/varnhost_ARMV4" DESTINATION bin)
endif()
install(DIRECTORY "${VARN_DIST}/docs/boards" DESTINATION docs FILES_MATCHING PATTERN "*.md")
install(FILES README.md DESTINATION .)
# The manifest last, over every file installed before it, in the form `sha256sum -c` reads.
install(CODE [[
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  file(GLOB_RECURSE files RELATIVE "${root}" "${root}/*")
  list(REMOVE_ITEM files SHA256SUMS)
  list(SORT files)
  set(manifest "")
  foreach(f IN LISTS files)
    file(SHA256 "${root}/${f}" hash)
    string(APPEND manifest "${hash}  ${f}\n")
  endforeach()
  file(WRITE "${root}/SHA256SUMS" "${manifest}")
]])

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME varn)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VARN board drivers and varnhost")
include(CPack)
