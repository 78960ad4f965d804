# Shared compile settings and helpers for every Brimvale target.

add_library(brimvale_options INTERFACE)
target_compile_options(brimvale_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                                  -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
                                                  -Wformat=2)
# -Wnull-dereference is left out on purpose: it only acts in optimised builds, and there
# GCC 12 reports false positives inside Asio's own scheduler headers.
if(BRIMVALE_WERROR)
  target_compile_options(brimvale_options INTERFACE -Werror)
endif()
target_compile_definitions(brimvale_options INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)
target_include_directories(brimvale_options INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)

if(BRIMVALE_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${_san})
  add_link_options(${_san})
endif()

# brimvale_library(NAME SOURCES... DEPS ...)
function(brimvale_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC brimvale_options ${ARG_DEPS})
endfunction()

# brimvale_test(NAME SOURCES... DEPS ... LABELS ... [ENVIRONMENT ...] [WRAPPER script [argument...]]
#               [TIMEOUT seconds] [RUN_SERIAL])
# One gtest executable, registered with CTest under the given labels. A WRAPPER
# script, when given, starts the real services the test needs and then runs it.
# RUN_SERIAL: CTest runs nothing else beside it.
function(brimvale_test name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS;ENVIRONMENT;WRAPPER" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE brimvale_options ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(ARG_WRAPPER)
    add_test(NAME ${name} COMMAND ${ARG_WRAPPER} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
                                          ENVIRONMENT "BRIMVALE_SOURCE_DIR=${PROJECT_SOURCE_DIR};BRIMVALE_BINARY_DIR=${PROJECT_BINARY_DIR};${ARG_ENVIRONMENT}")
  if(ARG_RUN_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# Reads "// key: a b c" from the first lines of a source file into OUT (a list).
function(brimvale_file_tag file key out)
  file(STRINGS ${file} lines LIMIT_COUNT 5 REGEX "^// ${key}:")
  set(values "")
  foreach(line ${lines})
    string(REGEX REPLACE "^// ${key}:[ ]*" "" rest "${line}")
    separate_arguments(rest UNIX_COMMAND "${rest}")
    list(APPEND values ${rest})
  endforeach()
  set(${out} "${values}" PARENT_SCOPE)
endfunction()

# Every tests/<module>/<name>_test.cpp becomes one test executable linked with
# brimvale_<module>. Header comments refine it:
#   // labels: core journal        CTest labels (default: the module name)
#   // deps: brimvale_keychain     more libraries to link
#   // wrapper: scripts/with-x a   a script (relative to the source root) that starts services,
#                                 and its arguments
#   // timeout: 900                seconds
#   // serial: why                 runs alone, never beside another test (the reason is
#                                 for the reader)
function(brimvale_discover_tests module)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(source ${tests})
    get_filename_component(base ${source} NAME_WE)
    brimvale_file_tag(${source} labels labels)
    brimvale_file_tag(${source} deps deps)
    brimvale_file_tag(${source} wrapper wrapper)
    brimvale_file_tag(${source} timeout timeout)
    brimvale_file_tag(${source} serial serial)
    if(NOT labels)
      set(labels ${module})
    endif()
    set(extra "")
    if(wrapper)
      list(POP_FRONT wrapper script)
      set(extra WRAPPER ${PROJECT_SOURCE_DIR}/${script} ${wrapper})
    endif()
    if(timeout)
      list(APPEND extra TIMEOUT ${timeout})
    endif()
    if(serial)
      list(APPEND extra RUN_SERIAL)
    endif()
    set(module_lib "")
    if(TARGET brimvale_${module})
      set(module_lib brimvale_${module})
    endif()
    brimvale_test(${module}_${base} SOURCES ${source} DEPS ${module_lib} ${deps} LABELS ${labels} ${extra})
  endforeach()
endfunction()
