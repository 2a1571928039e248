# tessel_layer(NAME [DEPS libs...] [PRIVATE_DEPS libs...])
# One static library per layer, built from every .cpp of the layer's folder
# (sub-folders included). Headers are included as "layer/file.h" from the top.
function(tessel_layer name)
  cmake_parse_arguments(L "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(tessel_${name} STATIC ${srcs})
    target_include_directories(tessel_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(tessel_${name} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  else()
    add_library(tessel_${name} INTERFACE)
    target_include_directories(tessel_${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(tessel_${name} INTERFACE ${L_DEPS})
  endif()
  add_library(tessel::${name} ALIAS tessel_${name})
endfunction()

# tessel_test(NAME SOURCES files... LIBS libs... [LABELS labels...])
# A GoogleTest executable whose tests CTest discovers one by one.
function(tessel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  set(labels)
  if(T_LABELS)
    set(labels LABELS ${T_LABELS})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/tests
    # Parameterised cases are named by their suite's name generator; the
    # printed parameter would only be appended to that name.
    NO_PRETTY_VALUES
    # One variable per property: test discovery splits a value at ";", which
    # would lose the second variable of a two-variable ENVIRONMENT.
    PROPERTIES ENVIRONMENT "TESSEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "TESSEL_BUILD_DIR=set:${PROJECT_BINARY_DIR}"
               TIMEOUT 300
               ${labels}
    DISCOVERY_TIMEOUT 60)
endfunction()
