# Registers tests that run inside the lab network (tests/lab). Included by the
# top-level CMakeLists.txt before any subsystem, so every folder can use it.
#
# veltrane_lab_test(<name> SOURCES ... LIBS ... [ARGS ...] [TIMEOUT s] [FLOOD])
#   A GoogleTest executable, run by `lab.py run` inside the scanner namespace of
#   the lab that the test lab_up brings up once for all lab tests and lab_down
#   tears down. Label "lab"; lab tests share that lab, so they take turns
#   (RESOURCE_LOCK). Skipped (exit 77) when not root or when no lab is up.
#   Every packet-sending test starts with VELTRANE_LAB_GUARD() (lab_guard.h).
#   With FLOOD it runs in a second lab instead, brought up with --flood: the
#   same hosts and the hostile one (tests/lab/flood.py) that floods every
#   probe round (tests lab_flood_up and lab_flood_down); it takes both labs'
#   locks, so it runs alone among the lab tests.
#   Both make nothing when BUILD_TESTING is off.
#
# veltrane_lab_command_test(<name> COMMAND ... [TIMEOUT s] [FLOOD])
#   The same for any command (a script, the tool itself); it finds the lab in
#   the environment (lab_guard.sh, $VELTRANE_LAB_FILE, $VELTRANE_LAB_ENV).

set(VELTRANE_LAB_CTL ${CMAKE_CURRENT_LIST_DIR}/lab.py)
set(VELTRANE_LAB_STATE ${CMAKE_BINARY_DIR}/lab-state)
set(VELTRANE_FLOOD_LAB_STATE ${CMAKE_BINARY_DIR}/lab-flood-state)

function(veltrane_lab_command_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "FLOOD" "TIMEOUT" "COMMAND" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(state ${VELTRANE_LAB_STATE})
  set(lab veltrane_lab)
  set(locks veltrane_lab)
  if(T_FLOOD)
    set(state ${VELTRANE_FLOOD_LAB_STATE})
    set(lab veltrane_flood_lab)
    # A flood test times the round against a hostile sender: it takes the
    # other lab's lock too, so that no other lab test shares its cores.
    set(locks veltrane_lab veltrane_flood_lab)
  endif()
  add_test(NAME ${name} COMMAND ${VELTRANE_LAB_CTL} run --state ${state} -- ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES
    LABELS lab FIXTURES_REQUIRED ${lab} RESOURCE_LOCK "${locks}"
    SKIP_RETURN_CODE 77 TIMEOUT ${T_TIMEOUT})
endfunction()

function(veltrane_lab_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "FLOOD" "TIMEOUT" "SOURCES;LIBS;ARGS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} veltrane_lab_guard
                        GTest::gtest GTest::gtest_main veltrane_options)
  set(flood)
  if(T_FLOOD)
    set(flood FLOOD)
  endif()
  veltrane_lab_command_test(${name} COMMAND $<TARGET_FILE:${name}> ${T_ARGS} TIMEOUT ${T_TIMEOUT} ${flood})
endfunction()
