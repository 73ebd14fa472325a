# The pages: the GoogleTest program of this folder (`target`, when the folder has one) runs the
# real program's start-up in process, and the Qt Quick Test program below checks the pages' own
# logic over stand-in objects. Both link the qt library (its start-up, its built-in pictures).
find_package(Qt5 5.15 REQUIRED COMPONENTS Test QuickTest)
# Qt keeps some of its allocations until the process ends.
set(_ui_lsan "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/.ci/lsan.supp")

if(target)
  # The program's GUI test runs the real start-up in process: the qt library, QTest's mouse and
  # key events, the program's rpath to the card and camera library stand-ins, and CTest runs it
  # (discovery included) through the launcher on tq05ex with a run folder of its own, so that the
  # stand-ins of two tests running at once never share their output files.
  target_link_libraries(${target} PRIVATE kestrane_qt Qt5::Test sim_world)
  kestrane_use_camera_libraries(${target})
  add_dependencies(${target} kestrane-peer-sim kestrane-world)
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR
    /usr/bin/env MODEL=tq05ex ${CMAKE_SOURCE_DIR}/tests/support/launch-apart ${CMAKE_BINARY_DIR})
  set(KESTRANE_TEST_EXTRA_PROPERTIES ENVIRONMENT "${_ui_lsan}")
endif()

# The page logic, offscreen: each tst_*.qml under quick/ loads one page under a root holding the
# window's properties, with recording stand-ins in place of the machine's objects.
set(_quick_dir ${dir}/quick)
set(_quick_run ${CMAKE_CURRENT_BINARY_DIR}/${area}/quick)
add_executable(test_ui_quick ${_quick_dir}/quick_main.cpp)
set_target_properties(test_ui_quick PROPERTIES AUTOMOC ON)
target_link_libraries(test_ui_quick PRIVATE kestrane_qt Qt5::QuickTest test_support)
target_compile_definitions(test_ui_quick PRIVATE
  QUICK_TEST_SOURCE_DIR="${_quick_dir}"
  UI_ARTEFACTS_DIR="${CMAKE_BINARY_DIR}/test-artefacts/ui")
foreach(_sub tmp data home)
  file(MAKE_DIRECTORY ${_quick_run}/${_sub})
endforeach()
add_test(NAME ui_quick_pages COMMAND test_ui_quick WORKING_DIRECTORY ${_quick_run})
set_tests_properties(ui_quick_pages PROPERTIES LABELS ui ENVIRONMENT
  "QT_QPA_PLATFORM=offscreen;QT_QUICK_BACKEND=software;TMPDIR=${_quick_run}/tmp;XDG_DATA_HOME=${_quick_run}/data;HOME=${_quick_run}/home;TZ=UTC;LANG=C.UTF-8;${_ui_lsan}")
