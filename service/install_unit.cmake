# Install step: the service's systemd unit for the program as installed, written by
# qor-unit-file (the code "-install" runs). Debian keeps packaged units in /lib.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir /lib/systemd/system)
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
# An existing unit would be kept as it is, so the folder starts empty; and it is
# this install's own, as another may run beside it (the package's, a test's).
string(RANDOM LENGTH 12 tag)
set(unit_build "${qor_unit_build}-${tag}")
file(MAKE_DIRECTORY "${unit_build}")
execute_process(
  COMMAND "${qor_unit_tool}" "${CMAKE_INSTALL_PREFIX}/bin/qor-service" "${unit_build}"
  RESULT_VARIABLE result ERROR_VARIABLE reason)
if(result EQUAL 0)
  # Only the unit: enabling is for the one who installs it.
  file(GLOB unit "${unit_build}/*.service")
  file(INSTALL ${unit} DESTINATION "${unit_dir}"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
file(REMOVE_RECURSE "${unit_build}")
# 1: the sandbox would hide the program there, and the tool has said so.
if(result EQUAL 1)
  message(WARNING "The service's systemd unit is left out; everything else is installed.\n"
                  "${reason}")
elseif(NOT result EQUAL 0)
  message(FATAL_ERROR "${qor_unit_tool} failed (${result}): ${reason}")
endif()
