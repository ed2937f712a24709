# Installs the helper's component under a staging folder as Debian would and checks the layout.
file(REMOVE_RECURSE "${STAGE}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE} ${CMAKE_COMMAND} --install ${BUILD_DIR} --component helper --prefix /usr
  RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${installed}")
endif()

set(helper "${STAGE}/usr/libexec/veltrane/com.orvellum.Veltrane.PrivilegedHelper")
foreach(file
    "${helper}"
    "${STAGE}/usr/bin/veltrane_codesign"
    "${STAGE}/usr/share/dbus-1/system.d/com.orvellum.Veltrane.PrivilegedHelper.conf"
    "${STAGE}/usr/share/dbus-1/system-services/com.orvellum.Veltrane.PrivilegedHelper.service"
    "${STAGE}/usr/share/polkit-1/actions/com.orvellum.veltrane.policy")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

file(READ "${STAGE}/usr/share/dbus-1/system-services/com.orvellum.Veltrane.PrivilegedHelper.service" activation)
foreach(line
    "Name=com.orvellum.Veltrane.PrivilegedHelper"
    "Exec=/usr/libexec/veltrane/com.orvellum.Veltrane.PrivilegedHelper\n"
    "User=root")
  string(FIND "${activation}" "${line}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the activation file lacks ${line}:\n${activation}")
  endif()
endforeach()

file(STRINGS "${helper}" information REGEX "CFBundleIdentifier|com.orvellum.Veltrane.PrivilegedHelper</string>")
if(NOT information)
  message(FATAL_ERROR "the helper carries no information property list")
endif()
file(REMOVE_RECURSE "${STAGE}")
