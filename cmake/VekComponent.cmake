# vek_component(NAME <target> [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# One library per component: sources from src/ (recursively), public headers
# from include/, and one GoogleTest executable from tests/ when it has sources.
# With the tests, every public header is also compiled in a file of its own,
# so that a header that leans on what its includers happen to include first
# breaks the build.
function(vek_component)
    cmake_parse_arguments(ARG "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS
        ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cc)
    if(NOT sources)
        # A component whose sources have not landed yet still links.
        set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
    endif()
    add_library(${ARG_NAME} STATIC ${sources})
    target_include_directories(${ARG_NAME}
        PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})

    if(VEK_BUILD_TESTS)
        file(GLOB_RECURSE public_headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/include/*.hpp)
        set(header_units)
        foreach(header ${public_headers})
            file(RELATIVE_PATH relative ${CMAKE_CURRENT_SOURCE_DIR}/include ${header})
            set(unit ${CMAKE_CURRENT_BINARY_DIR}/header_units/${relative}.cpp)
            file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${relative}\"\n" @ONLY)
            list(APPEND header_units ${unit})
        endforeach()
        if(header_units)
            add_library(${ARG_NAME}-header-units OBJECT ${header_units})
            target_link_libraries(${ARG_NAME}-header-units PRIVATE ${ARG_NAME})
        endif()

        file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
        if(test_sources)
            add_executable(${ARG_NAME}-tests ${test_sources})
            target_include_directories(${ARG_NAME}-tests PRIVATE
                ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
            target_link_libraries(${ARG_NAME}-tests PRIVATE
                ${ARG_NAME} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
            target_compile_definitions(${ARG_NAME}-tests PRIVATE
                VEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VEK_BINARY_DIR="${PROJECT_BINARY_DIR}"
                VEK_CLOUD_BIN="${PROJECT_BINARY_DIR}/bin/vek-cloud")
            gtest_discover_tests(${ARG_NAME}-tests
                WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                DISCOVERY_TIMEOUT 60)
        endif()
    endif()
endfunction()
