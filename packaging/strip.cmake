# Run by CPack on the staged files before it packs them: strips the bundle and writes its debug
# information beside the package, as <package file name>.debug.tar.gz.
set(_bundle "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/lib/varek/Varek.app")
if(NOT EXISTS "${_bundle}")
  # Where CPack stages without the prefix.
  set(_bundle "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/lib/varek/Varek.app")
endif()
set(_debug "${CPACK_PACKAGE_DIRECTORY}/debug")
file(REMOVE_RECURSE "${_debug}")
execute_process(COMMAND "${CPACK_VAREK_SOURCE_DIR}/scripts/strip-bundle" "${_bundle}" "${_debug}"
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cannot strip ${_bundle}")
endif()
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _arch
                OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar czf
          "${CPACK_PACKAGE_DIRECTORY}/varek_${CPACK_PACKAGE_VERSION}_${_arch}.debug.tar.gz" .
  WORKING_DIRECTORY "${_debug}" RESULT_VARIABLE _rc)
file(REMOVE_RECURSE "${_debug}")
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cannot pack the debug information")
endif()
