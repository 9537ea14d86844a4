# kavrell_subsystem(NAME <target> DEPS <libs...> [EXCLUDE_DIRS <subfolders...>])
# One library per subsystem folder: every .cpp of the folder except *Test.cpp and *Fuzz.cpp,
# and except the sub-folders named in EXCLUDE_DIRS (libraries of their own).
# Its tests (*Test.cpp) form one GoogleTest binary <target>_tests registered with ctest.
# Each *Fuzz.cpp is a libFuzzer target (cmake/Fuzz.cmake): a fuzzing program of its own
# when KAVRELL_FUZZ is on, otherwise compiled into the test binary, which replays the
# target's kept inputs (testdata/fuzz/<target>/).
function(kavrell_subsystem)
  cmake_parse_arguments(ARG "" "NAME;ONLY_MATCHING" "DEPS;EXCLUDE_DIRS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # Two libraries may share a folder (stacks/s3: the client and the container).
  if(ARG_ONLY_MATCHING)
    list(FILTER all_sources INCLUDE REGEX "${ARG_ONLY_MATCHING}")
  endif()
  foreach(dir IN LISTS ARG_EXCLUDE_DIRS)
    list(FILTER all_sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${dir}/")
  endforeach()
  set(lib_sources "")
  set(test_sources "")
  set(fuzz_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "Fuzz\\.cpp$")
      list(APPEND fuzz_sources ${src})
    elseif(src MATCHES "Test\\.cpp$" OR src MATCHES "/testing/")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  add_library(${ARG_NAME} STATIC ${lib_sources})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} Threads::Threads)
  if(KAVRELL_FUZZ)
    kavrell_fuzz_programs(${ARG_NAME} "${fuzz_sources}")
    return()
  endif()
  if(fuzz_sources)
    kavrell_fuzz_replay_sources(${ARG_NAME} "${fuzz_sources}" replay_sources)
    list(APPEND test_sources ${replay_sources})
  endif()
  if(test_sources)
    add_executable(${ARG_NAME}_tests ${test_sources})
    target_link_libraries(${ARG_NAME}_tests PRIVATE ${ARG_NAME} GTest::gtest GTest::gmock GTest::gtest_main)
    # Exported symbols let backtraces name the functions of the program (dladdr).
    set_target_properties(${ARG_NAME}_tests PROPERTIES ENABLE_EXPORTS ON)
    kavrell_register_tests(${ARG_NAME}_tests ${ARG_NAME})
  endif()
endfunction()

# The test suites that run the built programs or kill children at random moments: minutes
# each where a unit test takes a second. ctest labels them "long" (the sanitizer stage
# leaves them to the plain one) and gives them a high cost, so that a run starts them
# first and the short tests fill the processors around them. A gtest filter.
set(KAVRELL_LONG_TESTS
  "*KillTest.*:*KillTest/*:KavrellProgram*.*:KavrellSetupProgramTest.*:*ProgramTest.*:EngineProgram*.*")

# kavrell_test_environment(<test list> <VAR=value>...): sets these variables for every
# test that gtest_discover_tests listed under <test list> (its TEST_LIST). Discovery hands
# its PROPERTIES to a command line that splits every list, so an ENVIRONMENT of several
# variables given there keeps only the first; this sets them from a ctest script read
# after the discovered tests.
function(kavrell_test_environment test_list)
  string(JOIN ";" variables ${ARGN})
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${test_list}_environment.cmake)
  file(WRITE ${script}
    "if(${test_list})\n  set_tests_properties(\${${test_list}} PROPERTIES ENVIRONMENT [==[${variables}]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# The environment of every test: tests never touch the real user's or the machine's
# library folders.
function(kavrell_test_home_environment out_var)
  set(test_home ${CMAKE_BINARY_DIR}/test-home)
  set(${out_var} "KAVRELL_TESTING=1;XDG_DATA_HOME=${test_home}/data;KAVRELL_LOCAL_ROOT=${test_home}/local"
      PARENT_SCOPE)
endfunction()

# kavrell_register_tests(<test binary> <label>): registers every test of the binary with
# ctest, labelled with its library's name, or "long" (see KAVRELL_LONG_TESTS). A long
# test may wait up to seven minutes for orphaned engines to end by themselves, so its
# limit is above that wait.
function(kavrell_register_tests target label)
  kavrell_test_home_environment(environment)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${KAVRELL_LONG_TESTS}"
    TEST_LIST ${target}_unit_TESTS PROPERTIES LABELS ${label})
  kavrell_test_environment(${target}_unit_TESTS ${environment})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "${KAVRELL_LONG_TESTS}"
    TEST_LIST ${target}_long_TESTS PROPERTIES LABELS long COST 1000 TIMEOUT 600)
  kavrell_test_environment(${target}_long_TESTS ${environment})
endfunction()
