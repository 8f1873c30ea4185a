# Read by cpack for each run: the package's version may be given at packaging time.
if(DEFINED ENV{ZARN_PACKAGE_VERSION})
  set(CPACK_PACKAGE_VERSION "$ENV{ZARN_PACKAGE_VERSION}")
  set(CPACK_DEBIAN_PACKAGE_VERSION "$ENV{ZARN_PACKAGE_VERSION}")
endif()
