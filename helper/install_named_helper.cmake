# Runs inside `cmake --install`: writes a file that names the helper by the
# prefix given now, and installs it with file(INSTALL) so that DESTDIR applies
# and the file is listed in install_manifest.txt.
#   VELTRANE_TEMPLATE     the source, with @HELPER_EXECUTABLE@
#   VELTRANE_DESTINATION  folder, relative to the prefix or absolute
#   VELTRANE_HELPER_PATH  the helper, relative to the prefix or absolute
#   VELTRANE_STAGING      a build folder for the written file
cmake_path(ABSOLUTE_PATH VELTRANE_HELPER_PATH BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE HELPER_EXECUTABLE)
cmake_path(ABSOLUTE_PATH VELTRANE_DESTINATION BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE destination)
cmake_path(GET VELTRANE_TEMPLATE STEM LAST_ONLY name)
configure_file("${VELTRANE_TEMPLATE}" "${VELTRANE_STAGING}/${name}" @ONLY)
file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${VELTRANE_STAGING}/${name}")
