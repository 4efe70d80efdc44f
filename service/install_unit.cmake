# Install step: the service's systemd unit for the program as installed, written by
# qor-unit-file (the code "-install" runs). Debian keeps packaged units in /lib.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir /lib/systemd/system)
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
# An existing unit would be kept as it is, so the folder starts empty.
file(REMOVE_RECURSE "${qor_unit_build}")
file(MAKE_DIRECTORY "${qor_unit_build}")
execute_process(
  COMMAND "${qor_unit_tool}" "${CMAKE_INSTALL_PREFIX}/bin/qor-service" "${qor_unit_build}"
  COMMAND_ERROR_IS_FATAL ANY)
# Only the unit: enabling is for the one who installs it.
file(GLOB unit "${qor_unit_build}/*.service")
file(INSTALL ${unit} DESTINATION "${unit_dir}"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
