# libFuzzer targets. Every *Fuzz.cpp defines LLVMFuzzerTestOneInput for one family of
# decoders of outside input; the inputs worth keeping (seeds and every input that ever
# crashed the target) live in testdata/fuzz/<target>/, where <target> is the file's
# name without ".cpp". Inputs under testdata/fuzz/<target>/pending/ still crash and are
# not replayed until their decoder is fixed.
#
# With KAVRELL_FUZZ (clang only) the libraries are instrumented for coverage and built
# with AddressSanitizer and UBSan, each target becomes a program of that name, and no
# tests or benchmarks are built. Without it, each target is compiled into its
# subsystem's test binary under a name of its own, and one test per target feeds it
# every kept input.

set(KAVRELL_FUZZ_DATA_DIR ${PROJECT_SOURCE_DIR}/testdata/fuzz)

if(KAVRELL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KAVRELL_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# kavrell_fuzz_programs(<library> <sources>): one fuzzing program per source.
function(kavrell_fuzz_programs library sources)
  foreach(src IN LISTS sources)
    get_filename_component(target ${src} NAME_WE)
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${library})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()

# kavrell_fuzz_replay_sources(<library> <sources> <out-var>): the sources to add to the
# library's test binary: each fuzz source with its entry point renamed <target>TestOneInput,
# and a generated file of replay tests.
function(kavrell_fuzz_replay_sources library sources out_var)
  set(declarations "")
  set(tests "")
  foreach(src IN LISTS sources)
    get_filename_component(target ${src} NAME_WE)
    set_source_files_properties(${src} PROPERTIES COMPILE_DEFINITIONS "LLVMFuzzerTestOneInput=${target}TestOneInput")
    string(APPEND declarations "extern \"C\" int ${target}TestOneInput(const uint8_t* data, size_t size);\n")
    string(APPEND tests "TEST(FuzzReplay, ${target}) { replayKeptInputs(\"${target}\", &${target}TestOneInput); }\n")
  endforeach()
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${library}_FuzzReplayTest.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/FuzzReplayTest.cpp.in ${generated} @ONLY)
  set(${out_var} ${sources} ${generated} PARENT_SCOPE)
endfunction()
