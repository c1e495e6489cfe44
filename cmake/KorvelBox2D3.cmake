# Box2D v3 for the bench's box2d3-tree peer, from a release tarball or an
# unpacked source tree that the user names; never part of this project.
#
# It is built apart, as an external project: its CMake targets are named
# box2d and box2d::box2d, as are the Debian Box2D 2.4's that the box2d-tree
# peer links, so the two cannot share one build. The result is the imported
# library korvel_box2d3 (static, with its include directory).
include(ExternalProject)

function(korvel_add_box2d3 source)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${PROJECT_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE path)
    if(IS_DIRECTORY "${path}")
        set(tree "${path}")
    elseif(EXISTS "${path}" AND path MATCHES "\\.(tar\\.gz|tgz)$")
        # Extracted into the build tree again only when the tarball changes.
        file(SHA256 "${path}" hash)
        set(unpacked "${CMAKE_BINARY_DIR}/box2d3-source")
        if(NOT EXISTS "${unpacked}/.extracted-${hash}")
            file(REMOVE_RECURSE "${unpacked}")
            file(ARCHIVE_EXTRACT INPUT "${path}" DESTINATION "${unpacked}")
            file(TOUCH "${unpacked}/.extracted-${hash}")
        endif()
        file(GLOB lists "${unpacked}/*/CMakeLists.txt")
        list(LENGTH lists found)
        if(NOT found EQUAL 1)
            message(FATAL_ERROR "KORVEL_BOX2D3_SOURCE: ${path} should hold one folder with a CMakeLists.txt, "
                                "as Box2D's release tarballs do")
        endif()
        cmake_path(GET lists PARENT_PATH tree)
    else()
        message(FATAL_ERROR "KORVEL_BOX2D3_SOURCE: ${path} is neither a folder nor a .tar.gz file")
    endif()

    if(NOT EXISTS "${tree}/include/box2d/collision.h" OR NOT EXISTS "${tree}/src/broad_phase.c")
        message(FATAL_ERROR "KORVEL_BOX2D3_SOURCE: ${tree} is not Box2D v3 (no include/box2d/collision.h)")
    endif()
    file(STRINGS "${tree}/CMakeLists.txt" versions REGEX "^[ \t]*VERSION[ \t]+[0-9]+\\.[0-9]+")
    if(NOT versions MATCHES "VERSION[ \t]+(3\\.[0-9]+\\.[0-9]+)")
        message(FATAL_ERROR "KORVEL_BOX2D3_SOURCE: ${tree} is not Box2D 3.x")
    endif()
    message(STATUS "Box2D ${CMAKE_MATCH_1} for box2d3-tree: ${tree}")

    set(build_type "${CMAKE_BUILD_TYPE}")
    if(NOT build_type)
        set(build_type Release)
    endif()
    # Box2D names its debug library with a d.
    set(postfix "")
    if(build_type STREQUAL "Debug")
        set(postfix "d")
    endif()
    set(binary "${CMAKE_BINARY_DIR}/box2d3-build")
    set(library "${binary}/src/${CMAKE_STATIC_LIBRARY_PREFIX}box2d${postfix}${CMAKE_STATIC_LIBRARY_SUFFIX}")
    ExternalProject_Add(korvel_box2d3_build
        SOURCE_DIR "${tree}"
        BINARY_DIR "${binary}"
        CMAKE_ARGS -DCMAKE_BUILD_TYPE=${build_type} -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON
                   -DBOX2D_SAMPLES=OFF -DBOX2D_UNIT_TESTS=OFF -DBOX2D_BENCHMARKS=OFF -DBOX2D_DOCS=OFF
                   -DBOX2D_VALIDATE=OFF -DBOX2D_PROFILE=OFF
        BUILD_COMMAND ${CMAKE_COMMAND} --build "${binary}" --target box2d
        INSTALL_COMMAND ""
        BUILD_BYPRODUCTS "${library}")
    add_library(korvel_box2d3 STATIC IMPORTED GLOBAL)
    set_target_properties(korvel_box2d3 PROPERTIES
        IMPORTED_LOCATION "${library}"
        INTERFACE_INCLUDE_DIRECTORIES "${tree}/include"
        INTERFACE_LINK_LIBRARIES m)
    add_dependencies(korvel_box2d3 korvel_box2d3_build)
endfunction()
