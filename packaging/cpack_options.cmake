# Per generator: the release archive holds the release's own files; the Debian package those under
# /usr/lib/varn and the component "system" beside them, in one package.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr/lib/varn)
  set(CPACK_COMPONENTS_ALL Unspecified system)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
endif()
