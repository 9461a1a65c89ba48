# Tests of the Thunar extension, included from gtkfm/thunar/CMakeLists.txt.
#
# What runs where:
#   Thunar.ModuleExportsOnlyItsEntryPoints  every configuration.
#   bv_thunar_extension_tests  every configuration: the module loaded by its
#                              entry points in the test process.
#   bv_thunar_window_tests     default only (Thunar cannot load a sanitized
#                              module).
find_package(GTest REQUIRED)
include(GoogleTest)

add_test(NAME Thunar.ModuleExportsOnlyItsEntryPoints
  COMMAND sh -c "nm -D --defined-only \"$1\" | awk '{print $3}' | sort | tr '\\n' ' ' | \
grep -qx 'thunar_extension_initialize thunar_extension_list_types thunar_extension_shutdown ' \
|| { echo \"$1 exports:\"; nm -D --defined-only \"$1\"; exit 1; }" sh $<TARGET_FILE:bv_thunar>)

if(NOT TARGET bv-finderd OR NOT TARGET bv-vaultfs)
  message(STATUS "Thunar extension tests: skipped (they need bv-finderd and bv-vaultfs)")
  return()
endif()

pkg_check_modules(GMODULE REQUIRED IMPORTED_TARGET gmodule-2.0)
set(_tests ${PROJECT_SOURCE_DIR}/tests/gtkfm)
add_executable(bv_thunar_extension_tests ${_tests}/thunar_test.cc ${_tests}/thunar_plugin.c
  ${_tests}/entry_points.c)
target_link_libraries(bv_thunar_extension_tests PRIVATE
  bv_vaultfs_mount PkgConfig::SYSTEMD PkgConfig::THUNARX PkgConfig::GMODULE
  GTest::gtest GTest::gtest_main)
target_compile_definitions(bv_thunar_extension_tests PRIVATE
  BV_FM_MODULE="$<TARGET_FILE:bv_thunar>"
  BV_FINDERD_SERVICE_DIR="${BV_FINDERD_SERVICE_DIR}")
add_dependencies(bv_thunar_extension_tests bv_thunar bv-finderd bv-vaultfs)
set(_properties TIMEOUT 120)
if(BV_SANITIZE MATCHES "thread")
  # GLib is not instrumented: the Nautilus tests' tsan.supp says what is left
  # out, and why; the same holds here.
  list(APPEND _properties ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${PROJECT_SOURCE_DIR}/tests/nautilus/tsan.supp")
endif()
gtest_discover_tests(bv_thunar_extension_tests TEST_PREFIX "Thunar." DISCOVERY_TIMEOUT 60
  PROPERTIES ${_properties})

if(BV_SANITIZE)
  message(STATUS "Thunar window test: not built with sanitizers (Thunar itself is not "
                 "instrumented and cannot load a sanitized module); it runs in the default build")
  return()
endif()
add_executable(bv_thunar_window_tests ${_tests}/thunar_window_test.cc)
target_link_libraries(bv_thunar_window_tests PRIVATE
  bv_vaultfs_mount PkgConfig::SYSTEMD GTest::gtest GTest::gtest_main)
target_compile_definitions(bv_thunar_window_tests PRIVATE
  BV_FM_MODULE="$<TARGET_FILE:bv_thunar>"
  BV_FM_EXTENSION_DIR="${BV_THUNAR_EXTENSION_DIR}"
  BV_FINDERD_SERVICE_DIR="${BV_FINDERD_SERVICE_DIR}"
  BV_FM_SCREENSHOT_DIR="${CMAKE_CURRENT_BINARY_DIR}")
add_dependencies(bv_thunar_window_tests bv_thunar bv-finderd bv-vaultfs)
gtest_discover_tests(bv_thunar_window_tests TEST_PREFIX "Thunar." DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300)
