# Build helpers shared by every folder.
#
# zeq_module(<target> [DEPS <targets...>])
#   A static, position-independent library from the *.cpp files of the folder
#   that calls it.  Its unit tests are the files <subsystem>/tests/<leaf>/*_test.cpp,
#   where <subsystem> is the first folder below the top (store, gateway...) and
#   <leaf> is the calling folder's path below it with '/' turned into '_'
#   (store/cipher -> store/tests/cipher).  Each test file becomes its own
#   executable linked with the module and GoogleTest.
#
# zeq_add_subdirs()
#   add_subdirectory() for every direct sub-folder holding a CMakeLists.txt,
#   so that a new module needs no edit of its parent.
#
# The global property ZEQ_MODULES lists every module made by zeq_module(), in
# the order they were made (the fuzz targets link them all).

function(zeq_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY ZEQ_MODULES ${name})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
  if(ZEQ_TESTS)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(FIND "${rel}" "/" slash)
    if(slash GREATER 0)
      string(SUBSTRING "${rel}" 0 ${slash} top)
      math(EXPR rest_start "${slash} + 1")
      string(SUBSTRING "${rel}" ${rest_start} -1 leaf)
      string(REPLACE "/" "_" leaf_name "${leaf}")
      set(test_dir ${PROJECT_SOURCE_DIR}/${top}/tests/${leaf})
    else()
      set(leaf_name ${rel})
      set(test_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    endif()
    zeq_tests_in(${test_dir} ${name} ${M_TEST_DEPS})
  endif()
endfunction()

# zeq_tests_in(<folder> <libs...>): one GoogleTest executable per *_test.cpp.
function(zeq_tests_in dir)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(tn ${t} NAME_WE)
    file(RELATIVE_PATH trel ${PROJECT_SOURCE_DIR} ${dir})
    string(REPLACE "/" "_" tprefix "${trel}")
    set(exe ${tprefix}_${tn})
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE ${ARGN} zeq_testfix GTest::gtest_main GTest::gmock)
    target_compile_definitions(${exe} PRIVATE ZEQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                              ZEQ_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${exe} WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
                         PROPERTIES ENVIRONMENT "ZEQ_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZEQ_BINARY_DIR=${PROJECT_BINARY_DIR}"
                         DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

function(zeq_add_subdirs)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(c ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${c} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${c}/CMakeLists.txt
       AND NOT c STREQUAL "tests" AND NOT c STREQUAL "fixtures")
      add_subdirectory(${c})
    endif()
  endforeach()
endfunction()
