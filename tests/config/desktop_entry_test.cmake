# Installs qor-config (its build folder only: the service's unit refuses a prefix in
# a folder the sandbox hides, such as one below /tmp) into a fresh prefix and checks
# the desktop entry there, as a desktop would find it: valid to desktop-file-validate,
# and naming a program and an icon that were installed with it.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DVALIDATE=... -P desktop_entry_test.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                OUTPUT_QUIET RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

set(entry ${PREFIX}/share/applications/qor-config.desktop)
# Warnings and hints count too: the entry should pass without remarks.
execute_process(COMMAND ${VALIDATE} ${entry} RESULT_VARIABLE result
                OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate ${entry} (${result}):\n${output}")
endif()

file(STRINGS ${entry} exec REGEX "^Exec=")
file(STRINGS ${entry} icon REGEX "^Icon=")
string(REGEX REPLACE "^Exec=([^ ]*).*" "\\1" exec "${exec}")
string(REGEX REPLACE "^Icon=" "" icon "${icon}")
if(NOT EXISTS ${PREFIX}/bin/${exec})
  message(FATAL_ERROR "Exec=${exec} is not installed in ${PREFIX}/bin")
endif()
file(GLOB icons ${PREFIX}/share/icons/hicolor/*/apps/${icon}.png)
if(icons STREQUAL "")
  message(FATAL_ERROR "Icon=${icon} is not installed in the hicolor theme")
endif()
file(REMOVE_RECURSE ${PREFIX})
