# The fuzz run as one CTest test, for the main build to include:
#
#   include(${PROJECT_SOURCE_DIR}/fuzz/ctest.cmake)   # after enable_testing()
#
# fuzz/run builds the fuzz project itself with clang (apart from the main
# build's compiler) and runs every target for 30 s; a finding fails the test.
# The script is named from this file's own folder (the same as
# ${PROJECT_SOURCE_DIR}/fuzz/run in the main build), and the fuzz project is
# built in <build>/fuzz. The test is labelled "fuzz" so that a quick run can leave it out:
#   ctest -LE fuzz
find_program(QUILLON_FUZZ_CLANG clang++)
if(NOT QUILLON_FUZZ_CLANG)
  message(FATAL_ERROR "The fuzz test needs clang++ (package clang: scripts/install-deps installs it)")
endif()
add_test(NAME fuzz.all COMMAND ${CMAKE_CURRENT_LIST_DIR}/run --seconds 30
         --build-dir ${PROJECT_BINARY_DIR}/fuzz)
# Nine targets of 30 s each, plus the build of the fuzz project.
set_tests_properties(fuzz.all PROPERTIES TIMEOUT 1200 LABELS fuzz)
