# Run by CPack on the staged files before it packs them: strips the bundle and writes its debug
# information beside the package, as <package file name>.debug.tar.gz.
set(_bundle "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/lib/varek/Varek.app")
if(NOT EXISTS "${_bundle}")
  # Where CPack stages without the prefix.
  set(_bundle "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/lib/varek/Varek.app")
endif()
set(_debug "${CPACK_PACKAGE_DIRECTORY}/debug")
file(REMOVE_RECURSE "${_debug}")
if(CPACK_VAREK_CROSS AND NOT CPACK_VAREK_SHLIBS_DEPENDS)
  message(FATAL_ERROR "a cross-built package needs VAREK_DEB_SHLIBS_DEPENDS (scripts/package --arch "
                      "computes it in the target's root)")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env "STRIP=${CPACK_VAREK_STRIP}" "OBJCOPY=${CPACK_VAREK_OBJCOPY}"
                        "${CPACK_VAREK_SOURCE_DIR}/scripts/strip-bundle" "${_bundle}" "${_debug}"
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cannot strip ${_bundle}")
endif()
# Named for the package's architecture, which is the host's only for a native build.
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(_arch ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar czf
          "${CPACK_PACKAGE_DIRECTORY}/varek_${CPACK_PACKAGE_VERSION}_${_arch}.debug.tar.gz" .
  WORKING_DIRECTORY "${_debug}" RESULT_VARIABLE _rc)
file(REMOVE_RECURSE "${_debug}")
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cannot pack the debug information")
endif()
