# Tests of a GTK 3 file manager's extension, included from its
# gtkfm/<fm>/CMakeLists.txt (BV_GTKFM_TEST_FM: caja or nemo; the module
# target is bv_<fm>, its extension folder BV_<FM>_EXTENSION_DIR). One source
# per kind of test serves each of them, built once per file manager against
# its library (tests/gtkfm/<fm>_names.h); Nautilus's extension tests are built
# from the same sources (tests/nautilus/CMakeLists.txt).
#
# What runs where:
#   <Fm>.ModuleExportsOnlyItsEntryPoints  every configuration.
#   bv_<fm>_extension_tests  every configuration: the module loaded by its
#                            entry points in the test process.
#   bv_<fm>_window_tests     default only: the file manager is not built with
#                            the sanitizers, so it cannot load a sanitized
#                            module.
find_package(GTest REQUIRED)
include(GoogleTest)

set(_fm ${BV_GTKFM_TEST_FM})
string(TOUPPER ${_fm} _FM)
string(SUBSTRING ${_fm} 0 1 _initial)
string(TOUPPER ${_initial} _initial)
string(SUBSTRING ${_fm} 1 -1 _rest)
set(_Fm ${_initial}${_rest})

add_test(NAME ${_Fm}.ModuleExportsOnlyItsEntryPoints
  COMMAND sh -c "nm -D --defined-only \"$1\" | awk '{print $3}' | sort | tr '\\n' ' ' | \
grep -qx '${_fm}_module_initialize ${_fm}_module_list_types ${_fm}_module_shutdown ' \
|| { echo \"$1 exports:\"; nm -D --defined-only \"$1\"; exit 1; }" sh $<TARGET_FILE:bv_${_fm}>)

if(NOT TARGET bv-finderd OR NOT TARGET bv-vaultfs)
  message(STATUS "${_Fm} extension tests: skipped (they need bv-finderd and bv-vaultfs)")
  return()
endif()

pkg_check_modules(GMODULE REQUIRED IMPORTED_TARGET gmodule-2.0)
set(_tests ${PROJECT_SOURCE_DIR}/tests/gtkfm)
add_executable(bv_${_fm}_extension_tests ${_tests}/extension_test.cc ${_tests}/test_file_info.c
  ${_tests}/entry_points.c)
target_link_libraries(bv_${_fm}_extension_tests PRIVATE
  bv_vaultfs_mount PkgConfig::SYSTEMD PkgConfig::${_FM}_EXTENSION PkgConfig::GMODULE
  GTest::gtest GTest::gtest_main)
target_compile_definitions(bv_${_fm}_extension_tests PRIVATE
  BV_FM_NAMES="tests/gtkfm/${_fm}_names.h"
  BV_FM_MODULE="$<TARGET_FILE:bv_${_fm}>"
  BV_FINDERD_SERVICE_DIR="${BV_FINDERD_SERVICE_DIR}")
add_dependencies(bv_${_fm}_extension_tests bv_${_fm} bv-finderd bv-vaultfs)
set(_properties TIMEOUT 120)
if(BV_SANITIZE MATCHES "thread")
  # GLib is not instrumented: the Nautilus tests' tsan.supp says what is left
  # out, and why; the same holds here.
  list(APPEND _properties ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${PROJECT_SOURCE_DIR}/tests/nautilus/tsan.supp")
endif()
gtest_discover_tests(bv_${_fm}_extension_tests TEST_PREFIX "${_Fm}." DISCOVERY_TIMEOUT 60
  PROPERTIES ${_properties})

if(BV_SANITIZE)
  message(STATUS "${_Fm} window test: not built with sanitizers (${_Fm} itself is not "
                 "instrumented and cannot load a sanitized module); it runs in the default build")
  return()
endif()
add_executable(bv_${_fm}_window_tests ${_tests}/window_test.cc)
target_link_libraries(bv_${_fm}_window_tests PRIVATE
  bv_vaultfs_mount PkgConfig::SYSTEMD PkgConfig::CAIRO GTest::gtest GTest::gtest_main)
target_compile_definitions(bv_${_fm}_window_tests PRIVATE
  BV_FM_PROGRAM="${_fm}"
  BV_FM_MODULE="$<TARGET_FILE:bv_${_fm}>"
  BV_FM_EXTENSION_DIR="${BV_${_FM}_EXTENSION_DIR}"
  BV_FINDERD_SERVICE_DIR="${BV_FINDERD_SERVICE_DIR}"
  BV_FM_SCREENSHOT_DIR="${CMAKE_CURRENT_BINARY_DIR}")
add_dependencies(bv_${_fm}_window_tests bv_${_fm} bv-finderd bv-vaultfs)
gtest_discover_tests(bv_${_fm}_window_tests TEST_PREFIX "${_Fm}." DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300)
