# add_python_tests(PREFIX <name> DIRECTORY <dir> PYTHON <interpreter> [ENVIRONMENT <var=value>...]
#                  [PROPERTIES <test properties>...] [OUT <variable>])
#
# One CTest test for each unittest case of the test_*.py files in DIRECTORY, named
# PREFIX.<file name without "test_">.<Class>.<method> and run as `PYTHON FILE Class.method`; a
# class with RUN_AS_ONE = True (its cases share what setUpClass starts) is one test,
# PREFIX.<file>.<Class>.
# The cases are read from the files when CMake configures (python-cases.py parses them without
# running them), and CMake configures again when a file is added, removed or changed: a test file
# that exists runs, and a file that yields no case stops the configuration. OUT receives the
# names, for properties of some of them.
set(PYTHON_CASES_LISTER ${CMAKE_CURRENT_LIST_DIR}/python-cases.py)

function(add_python_tests)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "PREFIX;DIRECTORY;PYTHON;OUT" "ENVIRONMENT;PROPERTIES")
  file(GLOB files CONFIGURE_DEPENDS ${arg_DIRECTORY}/test_*.py)
  list(SORT files)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${files} ${PYTHON_CASES_LISTER})
  if(NOT files)
    message(FATAL_ERROR "${arg_DIRECTORY} holds no test_*.py file")
  endif()
  execute_process(COMMAND ${arg_PYTHON} ${PYTHON_CASES_LISTER} ${files}
    OUTPUT_VARIABLE listing ERROR_VARIABLE problem RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Cannot list the test cases of ${arg_DIRECTORY}: ${problem}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(names)
  set(files_with_cases)
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      continue()
    endif()
    string(REPLACE "\t" ";" parts "${line}")
    list(GET parts 0 file)
    list(GET parts 1 case)
    get_filename_component(stem ${file} NAME_WE)
    string(REGEX REPLACE "^test_" "" module ${stem})
    set(name ${arg_PREFIX}.${module}.${case})
    add_test(NAME ${name} COMMAND ${arg_PYTHON} ${file} ${case})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}" ${arg_PROPERTIES})
    list(APPEND names ${name})
    list(APPEND files_with_cases ${file})
  endforeach()
  foreach(file IN LISTS files)
    if(NOT file IN_LIST files_with_cases)
      message(FATAL_ERROR "${file} has no test case (a class deriving from a test case, with "
                          "test_ methods)")
    endif()
  endforeach()
  if(arg_OUT)
    set(${arg_OUT} ${names} PARENT_SCOPE)
  endif()
endfunction()
