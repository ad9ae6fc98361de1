# qorv_add_tests(DIR <dir> LIBS <libs...> [WHOLE <programs...>])
# Every <dir>/*_test.cpp becomes one GoogleTest program; every <dir>/*_fuzz.cpp
# (a libFuzzer entry point) becomes a bounded randomized test driven by the
# shared fuzz driver, and with QORV_LIBFUZZER also a real libFuzzer binary.
# A program is one CTest test per GoogleTest case, each in a process of its
# own, except the programs named in WHOLE: their cases share servers that
# are dear to start (a broker, a database) made once per program, so the
# program runs as one CTest test and starts them once, not once per case.
#
# Labels: a test of a program named in qorv_test_programs (it runs the real
# programs) is labelled "e2e", every other GoogleTest test "unit"; the
# bounded fuzz tests "unit" and "fuzz".  The demo's check mode is "demo"
# (tools/CMakeLists.txt), so `ctest -LE demo` is the fast lane
# (scripts/test.sh --fast).
function(qorv_add_tests)
  cmake_parse_arguments(T "" "DIR" "LIBS;WHOLE" ${ARGN})
  if(NOT QORV_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${T_DIR}/*_test.cpp)
  set(seen "")
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${T_LIBS} qorv_test_support qorv_gtest_printer GTest::gtest GTest::gmock GTest::gtest_main)
    # Whether the program runs real programs is known only once the whole
    # tree is configured (qorv_test_programs may come later): the label is
    # read from the target when the tests are written.
    set(label "$<IF:$<BOOL:$<TARGET_PROPERTY:${name},QORV_RUNS_PROGRAMS>>,e2e,unit>")
    if(name IN_LIST T_WHOLE)
      add_test(NAME ${name} COMMAND ${name})
      set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS "${label}")
      list(APPEND seen ${name})
    else()
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS "${label}")
    endif()
  endforeach()
  foreach(name ${T_WHOLE})
    if(NOT name IN_LIST seen)
      message(FATAL_ERROR "qorv_add_tests: WHOLE names ${name}, which is not a test program of ${T_DIR}")
    endif()
  endforeach()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${T_DIR}/*_fuzz.cpp)
  foreach(src ${fuzzers})
    get_filename_component(name ${src} NAME_WE)
    # Inputs that once broke a target live in <dir>/fuzz_inputs/<target>/;
    # both kinds of run take them first.
    set(inputs_dir ${T_DIR}/fuzz_inputs/${name})
    file(GLOB inputs CONFIGURE_DEPENDS ${inputs_dir}/*)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${T_LIBS} qorv_fuzz_driver)
    add_test(NAME ${name} COMMAND ${name} ${inputs})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS "unit;fuzz")
    if(QORV_LIBFUZZER)
      # The libFuzzer binary, and its bounded run as the CTest test
      # <target>_libfuzzer (label "libfuzzer"): QORV_LIBFUZZER_SECONDS of
      # fuzzing from the corpus it kept last time, the target's own seeds and
      # the inputs above.  New inputs go to the kept corpus, crashes to
      # artifacts/, both under <build>/libfuzzer/<target>/.
      add_executable(${name}_libfuzzer ${src})
      target_compile_options(${name}_libfuzzer PRIVATE -fsanitize=fuzzer)
      # libFuzzer's call of the initializer goes through the seed writer.
      target_link_options(${name}_libfuzzer PRIVATE -fsanitize=fuzzer -Wl,--wrap=LLVMFuzzerInitialize)
      target_link_libraries(${name}_libfuzzer PRIVATE ${T_LIBS} qorv_libfuzzer_seeds)
      add_dependencies(qorv_libfuzzers ${name}_libfuzzer)
      set(work ${CMAKE_BINARY_DIR}/libfuzzer/${name})
      file(MAKE_DIRECTORY ${work}/corpus ${work}/seeds ${work}/artifacts)
      set(corpora ${work}/corpus ${work}/seeds)
      if(IS_DIRECTORY ${inputs_dir})
        list(APPEND corpora ${inputs_dir})
      endif()
      add_test(NAME ${name}_libfuzzer
               COMMAND ${name}_libfuzzer -max_total_time=${QORV_LIBFUZZER_SECONDS} -timeout=30 -rss_limit_mb=2560
                       -print_final_stats=1 -artifact_prefix=${work}/artifacts/ ${corpora})
      math(EXPR limit "${QORV_LIBFUZZER_SECONDS} + 300")
      set_tests_properties(${name}_libfuzzer PROPERTIES LABELS libfuzzer TIMEOUT ${limit}
                           ENVIRONMENT QORV_FUZZ_SEED_DIR=${work}/seeds)
    endif()
  endforeach()
endfunction()

# qorv_test_programs(TESTS <tests...> PROGRAMS <programs...>)
# The tests run the real programs: each test is built after them and finds
# each one as <PROGRAM>_BINARY (the target name in capitals, "-" as "_"),
# e.g. PLAYHUB_BINARY for playhub and KELDAGENT_BINARY for KeldAgent.
# Programs may be defined anywhere in the tree: the wiring is done once the
# whole tree is configured.
function(qorv_test_programs)
  cmake_parse_arguments(P "" "" "TESTS;PROGRAMS" ${ARGN})
  if(NOT QORV_TESTS)
    return()
  endif()
  foreach(t ${P_TESTS})
    foreach(p ${P_PROGRAMS})
      set_property(GLOBAL APPEND PROPERTY QORV_TEST_PROGRAM_PAIRS "${t}|${p}")
    endforeach()
  endforeach()
  get_property(deferred GLOBAL PROPERTY QORV_TEST_PROGRAMS_DEFERRED)
  if(NOT deferred)
    set_property(GLOBAL PROPERTY QORV_TEST_PROGRAMS_DEFERRED ON)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _qorv_wire_test_programs)
  endif()
endfunction()

function(_qorv_wire_test_programs)
  get_property(pairs GLOBAL PROPERTY QORV_TEST_PROGRAM_PAIRS)
  foreach(pair ${pairs})
    string(REPLACE "|" ";" parts "${pair}")
    list(GET parts 0 t)
    list(GET parts 1 p)
    # A test not written yet is skipped; one that is written and uses
    # <PROGRAM>_BINARY without being named here does not compile.
    if(NOT TARGET ${t})
      continue()
    endif()
    if(NOT TARGET ${p})
      message(FATAL_ERROR "qorv_test_programs: test ${t} needs the program ${p}, which the build does not define")
    endif()
    string(TOUPPER "${p}" macro)
    string(MAKE_C_IDENTIFIER "${macro}" macro)
    add_dependencies(${t} ${p})
    set_target_properties(${t} PROPERTIES QORV_RUNS_PROGRAMS ON)
    target_compile_definitions(${t} PRIVATE ${macro}_BINARY="$<TARGET_FILE:${p}>")
  endforeach()
endfunction()
