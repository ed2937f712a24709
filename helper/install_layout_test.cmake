cmake_minimum_required(VERSION 3.25)
# Installs the build twice and checks the layout:
# - everything into a temporary prefix P: every file lands under P and is listed
#   in the install manifest, and every listed file is under P; the activation
#   file and the unit name the helper under P. As root, this install runs in a
#   mount namespace of its own in which the root file system is read-only except
#   for P and the build folder, so that a write anywhere else fails it;
# - the helper's component under a staging folder as Debian would (DESTDIR, /usr).

function(run_install)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed: ${status}")
  endif()
endfunction()

function(expect_lines file)
  file(READ "${file}" text)
  foreach(line ${ARGN})
    string(FIND "${text}" "${line}" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "${file} lacks ${line}:\n${text}")
    endif()
  endforeach()
endfunction()

set(helper_name com.orvellum.Veltrane.PrivilegedHelper)
file(REMOVE_RECURSE "${STAGE}")

# An absolute install folder would take the prefix install below outside the
# prefix, into the machine's own folders: refuse before installing anything.
file(STRINGS "${BUILD_DIR}/CMakeCache.txt" absolute
     REGEX "^(VELTRANE_[A-Z_]*_DIR|CMAKE_INSTALL_(BIN|LIB|LIBEXEC|DATAROOT|DATA|MAN)DIR):[A-Z]*=/")
if(absolute)
  message(FATAL_ERROR "absolute install folders in ${BUILD_DIR}, so no install to a prefix of the test's own: ${absolute}")
endif()

# Into a prefix of its own, component by component (so that a developer's own
# install_manifest.txt stays as it was); every file belongs to the tool or to
# the helper, the two packages.
set(prefix "${STAGE}/prefix")
set(manifest)
file(MAKE_DIRECTORY "${prefix}")
execute_process(COMMAND id -u OUTPUT_VARIABLE user OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(UNSHARE unshare)
set(confined)
if(user STREQUAL "0" AND UNSHARE)
  execute_process(
    COMMAND ${UNSHARE} --mount --propagation private
            sh -c "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro / && ! touch /.veltrane-write-probe"
            sh "${prefix}"
    RESULT_VARIABLE probe OUTPUT_QUIET ERROR_QUIET)
  if(probe EQUAL 0)
    set(confined ${UNSHARE} --mount --propagation private sh -c
        "mount --bind \"$1\" \"$1\" && mount --bind \"$2\" \"$2\" && mount -o remount,bind,ro / && shift 2 && exec \"$@\""
        sh "${prefix}" "${BUILD_DIR}")
  else()
    message(STATUS "no read-only root here; writes outside the prefix are found through the manifest only")
  endif()
endif()
foreach(component tool helper Unspecified)
  run_install(${confined} ${CMAKE_COMMAND} --install ${BUILD_DIR} --component ${component} --prefix ${prefix})
  file(STRINGS "${BUILD_DIR}/install_manifest_${component}.txt" listed)
  if(component STREQUAL "Unspecified" AND listed)
    message(FATAL_ERROR "installed without a component: ${listed}")
  endif()
  list(APPEND manifest ${listed})
endforeach()
foreach(entry ${manifest})
  cmake_path(IS_PREFIX prefix "${entry}" NORMALIZE inside)
  if(NOT inside)
    message(FATAL_ERROR "installed outside the prefix ${prefix}: ${entry}")
  endif()
endforeach()
file(GLOB_RECURSE installed LIST_DIRECTORIES false "${prefix}/*")
foreach(file ${installed})
  if(NOT file IN_LIST manifest)
    message(FATAL_ERROR "installed but not in the install manifest: ${file}")
  endif()
endforeach()
foreach(file
    "${prefix}/bin/veltrane_local_devices"
    "${prefix}/bin/veltrane_devices"
    "${prefix}/lib/veltrane/VeltraneMACVendors.txt"
    "${prefix}/share/dbus-1/system-services/${helper_name}.service"
    "${prefix}/lib/systemd/system/veltrane-privileged-helper.service")
  if(NOT file IN_LIST manifest)
    message(FATAL_ERROR "not in the install manifest: ${file}")
  endif()
endforeach()
if(NOT IS_SYMLINK "${prefix}/bin/veltrane_local_devices")
  message(FATAL_ERROR "bin/veltrane_local_devices is not a link")
endif()
file(REAL_PATH "${prefix}/bin/veltrane_local_devices" tool)
if(NOT tool STREQUAL "${prefix}/lib/veltrane/bin/veltrane_local_devices")
  message(FATAL_ERROR "bin/veltrane_local_devices leads to ${tool}")
endif()
expect_lines("${prefix}/share/dbus-1/system-services/${helper_name}.service"
  "Exec=${prefix}/libexec/veltrane/${helper_name}\n")
expect_lines("${prefix}/lib/systemd/system/veltrane-privileged-helper.service"
  "ExecStart=${prefix}/libexec/veltrane/${helper_name}\n")

# The helper's component as a package would install it.
set(root "${STAGE}/root")
run_install(${CMAKE_COMMAND} -E env DESTDIR=${root}
            ${CMAKE_COMMAND} --install ${BUILD_DIR} --component helper --prefix /usr)
set(helper "${root}/usr/libexec/veltrane/${helper_name}")
foreach(file
    "${helper}"
    "${root}/usr/bin/veltrane_codesign"
    "${root}/usr/share/dbus-1/system.d/${helper_name}.conf"
    "${root}/usr/share/dbus-1/system-services/${helper_name}.service"
    "${root}/usr/lib/systemd/system/veltrane-privileged-helper.service"
    "${root}/usr/share/polkit-1/actions/com.orvellum.veltrane.policy"
    "${root}/usr/lib/sysusers.d/veltrane-client.conf")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
expect_lines("${root}/usr/share/dbus-1/system-services/${helper_name}.service"
  "Name=${helper_name}\n"
  "Exec=/usr/libexec/veltrane/${helper_name}\n"
  "User=root\n"
  "SystemdService=veltrane-privileged-helper.service\n")
expect_lines("${root}/usr/lib/systemd/system/veltrane-privileged-helper.service"
  "Type=dbus\n"
  "BusName=${helper_name}\n"
  "ExecStart=/usr/libexec/veltrane/${helper_name}\n")

expect_lines("${root}/usr/lib/sysusers.d/veltrane-client.conf" "g veltrane-client -\n")

# The information property list: the name, and the two version keys as fixed
# (the package's version may be newer).
file(STRINGS "${helper}" information REGEX "<(key|string)>[^<]*</(key|string)>")
string(REPLACE ";" "" information "${information}")
string(REGEX REPLACE "[ \t]" "" information "${information}")
foreach(entry
    "<key>CFBundleIdentifier</key><string>${helper_name}</string>"
    "<key>CFBundleName</key><string>VeltraneAdministratorHelper</string>"
    "<key>CFBundleShortVersionString</key><string>1.0</string>"
    "<key>CFBundleVersion</key><string>1</string>")
  string(FIND "${information}" "${entry}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the helper's information property list lacks ${entry}: ${information}")
  endif()
endforeach()
file(REMOVE_RECURSE "${STAGE}")
