# Read by cpack for each run, so that the package's version follows the commit packaged, not the
# one configured. The upstream version is the program's own (the one it tells the servers); the
# Debian revision is the number of commits behind it, so that every build of main installs as a
# newer package than the last, and dpkg -l tells two of them apart:
# zarn-remote-backup_1.6.4.6-812_amd64.deb. A source without its history (an export, a shallow
# clone) has no such number: ZARN_PACKAGE_REVISION gives it.
if(DEFINED ENV{ZARN_PACKAGE_REVISION})
  set(revision "$ENV{ZARN_PACKAGE_REVISION}")
else()
  # Also where the clone belongs to another user than the one packaging it.
  set(git git -c safe.directory=* -C "${CPACK_ZARN_SOURCE_DIR}")
  execute_process(COMMAND ${git} rev-parse --is-shallow-repository
                  OUTPUT_VARIABLE shallow OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${git} rev-list --count HEAD
                  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE failed)
  if(failed OR NOT shallow STREQUAL "false")
    message(FATAL_ERROR "The package's revision counts the commits of its source, and "
                        "${CPACK_ZARN_SOURCE_DIR} has not got its whole history: give it with "
                        "ZARN_PACKAGE_REVISION=N cpack -G DEB")
  endif()
endif()
if(NOT revision MATCHES "^[0-9]+$")
  message(FATAL_ERROR "ZARN_PACKAGE_REVISION must be a number of commits, not \"${revision}\"")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE "${revision}")
