# The Debian package (scripts/package deb): configured with VAREK_DEB_PACKAGE=ON, which also
# installs the files Debian asks of every package (copyright, changelog).
option(VAREK_DEB_PACKAGE "Install the Debian package's own files and set up CPack for it" OFF)
if(NOT VAREK_DEB_PACKAGE)
  return()
endif()
if(VAREK_SELF_UPDATE)
  message(FATAL_ERROR "VAREK_DEB_PACKAGE needs -DVAREK_SELF_UPDATE=OFF: the package manager "
                      "owns the installed files")
endif()

# The changelog's latest entry is the version being packaged.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog _first LIMIT_COUNT 1)
if(NOT _first MATCHES "^varek \\(${VAREK_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with \"${_first}\", not an entry for ${VAREK_VERSION}: "
                      "add one for this version first")
endif()
set(_changelog_gz ${CMAKE_BINARY_DIR}/generated/changelog.gz)
execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/changelog
                OUTPUT_FILE ${_changelog_gz} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cannot compress packaging/changelog")
endif()
set(_man_gz ${CMAKE_BINARY_DIR}/generated/varek.1.gz)
execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/varek.1
                OUTPUT_FILE ${_man_gz} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cannot compress packaging/varek.1")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
                                                             ${CMAKE_SOURCE_DIR}/packaging/varek.1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${_changelog_gz}
        DESTINATION ${VAREK_INSTALL_DATA_DIR}/doc/varek)
install(FILES ${_man_gz} DESTINATION ${VAREK_INSTALL_DATA_DIR}/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varek)
set(CPACK_PACKAGE_VERSION ${VAREK_VERSION})
set(CPACK_PACKAGE_VENDOR Norrowfeld)
set(CPACK_PACKAGE_CONTACT "Norrowfeld <varek@norrowfeld.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "case workbench for local case folders")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Varek (Varek · Quillmar) opens the case workbench in a desktop window.\nCase files stay in folders on this computer that the user authorizes one\nby one; the workbench lists and reads them, writes notes and exports back\ninto them and opens official government pages in the browser.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Libraries found by dpkg-shlibdeps; what the app runs or the engine loads at run time, by hand:
# the server's runtime, the link opener, Mesa's GL drivers (the engine aborts without them, and
# the engine only recommends them) and a Chinese font for the workbench.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "nodejs, xdg-utils, libgl1-mesa-dri, fonts-wqy-microhei")
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  else()
    message(FATAL_ERROR "no Debian architecture for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  # The host's dpkg-shlibdeps knows nothing of the target's libraries: scripts/package runs the
  # target's own in the root the build compiled against and passes its line here.
  set(VAREK_DEB_SHLIBS_DEPENDS "" CACHE STRING "The shared-library dependencies of a cross-built package")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_VAREK_SHLIBS_DEPENDS "${VAREK_DEB_SHLIBS_DEPENDS}")
  if(VAREK_DEB_SHLIBS_DEPENDS)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${VAREK_DEB_SHLIBS_DEPENDS}, ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
  endif()
  set(CPACK_VAREK_CROSS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Installed with the real prefix under a staging DESTDIR, so the desktop entry names /usr/….
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
# Stripped as Debian strips, with the debug information beside the package.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/strip.cmake)
set(CPACK_VAREK_SOURCE_DIR ${CMAKE_SOURCE_DIR})
# The strip and objcopy for the target's machine (the cross tools when cross-compiling).
set(CPACK_VAREK_STRIP ${CMAKE_STRIP})
set(CPACK_VAREK_OBJCOPY ${CMAKE_OBJCOPY})
include(CPack)
