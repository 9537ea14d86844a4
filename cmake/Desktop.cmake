# The desktop programs' Qt widgets (Debian's Qt 6: Widgets, and Test for the tests).
#
# kavrell_desktop_views(NAME <target> DEPS <libs...>): one views library per folder, as
# kavrell_subsystem makes one, with moc run on its headers and the Qt headers taken
# from one precompiled header shared by every views target. Its tests:
#   *WidgetTest.cpp and other *Test.cpp  -> <target>_tests, GoogleTest over a QApplication
#                                          on the offscreen platform, labelled <target>;
#   *WindowTest.cpp                      -> <target>_window_tests, run against a private
#                                          X server (Xvfb) with the xcb platform, labelled
#                                          xvfb; screenshots go to <build>/test-artifacts/.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)

set(KAVRELL_DESKTOP_TESTING_DIR ${PROJECT_SOURCE_DIR}/desktop/testing)
set(KAVRELL_TEST_ARTIFACTS_DIR ${CMAKE_BINARY_DIR}/test-artifacts)

# Everything that includes a Qt header. Debian's Qt is built for position-independent
# code and refuses to compile without __PIC__, so -fPIC comes after the sanitizer
# stage's -fno-pie (interface options follow a target's own on the command line).
add_library(kavrell_qt INTERFACE)
target_link_libraries(kavrell_qt INTERFACE Qt6::Widgets Threads::Threads)
# -pthread (which the platform libraries' flags bring in) is given to all of them so the
# shared precompiled header is built with the same definitions as its users.
target_compile_options(kavrell_qt INTERFACE -pthread -fPIC)

# The one precompiled header of the Qt headers; views targets reuse it.
set(kavrell_qt_pch_source ${CMAKE_BINARY_DIR}/kavrell_qt_pch.cpp)
if(NOT EXISTS ${kavrell_qt_pch_source})
  file(WRITE ${kavrell_qt_pch_source} "// Holds the shared precompiled header of the Qt headers.\n")
endif()
add_library(kavrell_qt_pch STATIC ${kavrell_qt_pch_source})
target_link_libraries(kavrell_qt_pch PUBLIC kavrell_qt)
target_precompile_headers(kavrell_qt_pch PRIVATE <QtWidgets/QtWidgets>)

function(kavrell_qt_target target)
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  target_precompile_headers(${target} REUSE_FROM kavrell_qt_pch)
endfunction()

# ctest environment of the desktop tests: the test home of every test, and where
# screenshots go.
function(kavrell_desktop_test_environment out_var)
  kavrell_test_home_environment(environment)
  set(${out_var} "${environment};KAVRELL_TEST_ARTIFACTS=${KAVRELL_TEST_ARTIFACTS_DIR}" PARENT_SCOPE)
endfunction()

# A desktop test binary: GoogleTest and QtTest events, the screenshot helpers.
function(kavrell_desktop_test_binary target library)
  target_link_libraries(${target} PRIVATE ${library} Qt6::Test GTest::gtest GTest::gmock)
  target_compile_definitions(${target} PRIVATE KAVRELL_TEST_ARTIFACTS_DIR="${KAVRELL_TEST_ARTIFACTS_DIR}")
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  kavrell_qt_target(${target})
endfunction()

function(kavrell_desktop_views)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(widget_tests "")
  set(window_tests "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "WindowTest\\.cpp$")
      list(APPEND window_tests ${src})
    elseif(src MATCHES "Test\\.cpp$" OR src MATCHES "/testing/")
      list(APPEND widget_tests ${src})
    elseif(NOT src MATCHES "Fuzz\\.cpp$")
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  add_library(${ARG_NAME} STATIC ${lib_sources})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} kavrell_qt Threads::Threads)
  kavrell_qt_target(${ARG_NAME})
  if(KAVRELL_FUZZ)
    return()
  endif()
  kavrell_desktop_test_environment(environment)
  if(widget_tests)
    add_executable(${ARG_NAME}_tests ${widget_tests} ${KAVRELL_DESKTOP_TESTING_DIR}/WidgetTestMain.cpp)
    kavrell_desktop_test_binary(${ARG_NAME}_tests ${ARG_NAME})
    gtest_discover_tests(${ARG_NAME}_tests DISCOVERY_TIMEOUT 60
      TEST_LIST ${ARG_NAME}_tests_TESTS PROPERTIES LABELS ${ARG_NAME})
    kavrell_test_environment(${ARG_NAME}_tests_TESTS ${environment} QT_QPA_PLATFORM=offscreen)
  endif()
  if(window_tests)
    add_executable(${ARG_NAME}_window_tests ${window_tests} ${KAVRELL_DESKTOP_TESTING_DIR}/WindowTestMain.cpp)
    kavrell_desktop_test_binary(${ARG_NAME}_window_tests ${ARG_NAME})
    # Each test process starts its own X server, so they may run side by side.
    gtest_discover_tests(${ARG_NAME}_window_tests DISCOVERY_TIMEOUT 60
      TEST_LIST ${ARG_NAME}_window_tests_TESTS PROPERTIES LABELS xvfb)
    kavrell_test_environment(${ARG_NAME}_window_tests_TESTS ${environment})
  endif()
endfunction()
