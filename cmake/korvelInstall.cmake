# How the library korvel_broadphase is exported from a shared build and
# installed: the library, its public headers, the CMake package korvel
# (korvel::broadphase) and its pkg-config file. Included from src/, where the
# target and KORVEL_GENERATED_INCLUDE are defined.
#
# A static and a shared build install side by side into one prefix: each has
# its own files (libkorvel.a with korvel-static-targets*.cmake and
# korvel-static.pc; libkorvel.so* with korvel-shared-targets*.cmake and
# korvel.pc), and the files both install (headers, korvelConfig*.cmake) are
# the same from either, so that neither install removes or changes what the
# other put there.
#
# Components, for the Debian packages: `runtime` is what a program linked with
# the shared library needs to run, `development` everything else.

get_target_property(_korvel_type korvel_broadphase TYPE)
if(_korvel_type STREQUAL "SHARED_LIBRARY")
    # Hidden visibility leaves the std:: template instances visible; the
    # version script keeps them, and anything else outside namespace korvel, in.
    set(_korvel_map ${CMAKE_CURRENT_LIST_DIR}/../src/korvel.map)
    target_link_options(korvel_broadphase PRIVATE "LINKER:--version-script=${_korvel_map}")
    set_property(TARGET korvel_broadphase APPEND PROPERTY LINK_DEPENDS ${_korvel_map})
    set(KORVEL_VARIANT shared)
else()
    set(KORVEL_VARIANT static)
    # A program that links libkorvel.a with a C linker (a C program of the C
    # API) gets no C++ runtime: the libraries the C++ compiler links on its
    # own, less those every C link has, go with the library to such a link.
    set(KORVEL_CXX_RUNTIME ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
    list(FILTER KORVEL_CXX_RUNTIME EXCLUDE REGEX "^(c|gcc|gcc_s|pthread)$")
    target_link_libraries(korvel_broadphase INTERFACE "$<$<NOT:$<LINK_LANGUAGE:CXX>>:${KORVEL_CXX_RUNTIME}>")
endif()

if(NOT KORVEL_INSTALL)
    return()
endif()

include(CMakePackageConfigHelpers)
set(_korvel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/korvel)

install(TARGETS korvel_broadphase EXPORT korvelTargets
    RUNTIME COMPONENT runtime
    LIBRARY COMPONENT runtime NAMELINK_COMPONENT development
    ARCHIVE COMPONENT development)
install(EXPORT korvelTargets
    NAMESPACE korvel::
    FILE korvel-${KORVEL_VARIANT}-targets.cmake
    DESTINATION ${_korvel_cmake_dir}
    COMPONENT development)

# The build tree's export.h is the one of this build's type; the installed one
# is what a shared build generates, whichever this build is, so that both
# variants install the same file. It serves a static library too: its users
# define KORVEL_STATIC_DEFINE, which empties the macros.
set(_korvel_installed_include ${PROJECT_BINARY_DIR}/installed-include)
add_library(korvel_export_model SHARED IMPORTED)
set_target_properties(korvel_export_model PROPERTIES DEFINE_SYMBOL korvel_broadphase_EXPORTS)
generate_export_header(korvel_export_model
    BASE_NAME korvel
    EXPORT_FILE_NAME ${_korvel_installed_include}/korvel/export.h)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/korvel ${KORVEL_GENERATED_INCLUDE}/korvel
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT development
    FILES_MATCHING PATTERN "*.h" PATTERN "export.h" EXCLUDE)
install(FILES ${_korvel_installed_include}/korvel/export.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvel
    COMPONENT development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/korvelConfig.cmake.in
    ${PROJECT_BINARY_DIR}/korvelConfig.cmake
    INSTALL_DESTINATION ${_korvel_cmake_dir})
# Before 1.0 a minor release may change the API and the ABI (the soname is
# major.minor), so only releases of the same minor version are compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/korvelConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/korvelConfig.cmake ${PROJECT_BINARY_DIR}/korvelConfigVersion.cmake
    DESTINATION ${_korvel_cmake_dir}
    COMPONENT development)

# The pkg-config file finds its prefix from its own place, so that
# `cmake --install build --prefix DIR` works for any DIR.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(KORVEL_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
    set(KORVEL_PC_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR})
    set(KORVEL_PC_INCLUDEDIR ${CMAKE_INSTALL_FULL_INCLUDEDIR})
else()
    file(RELATIVE_PATH _korvel_up /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
    string(REGEX REPLACE "/$" "" _korvel_up "${_korvel_up}")
    set(KORVEL_PC_PREFIX "\${pcfiledir}/${_korvel_up}")
    set(KORVEL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    set(KORVEL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# The library starts threads. A static libkorvel.a brings its needs to every
# link, so they are in Libs, with the C++ runtime for a C program's link; a shared one has them recorded already. Beside a
# libkorvel.so, -lkorvel would link the shared library, so korvel-static names
# the archive itself.
if(KORVEL_VARIANT STREQUAL "static")
    get_target_property(_korvel_output_name korvel_broadphase OUTPUT_NAME)
    set(KORVEL_PC_NAME korvel-static)
    set(KORVEL_PC_CFLAGS " -DKORVEL_STATIC_DEFINE")
    list(TRANSFORM KORVEL_CXX_RUNTIME PREPEND -l OUTPUT_VARIABLE _korvel_runtime_flags)
    list(JOIN _korvel_runtime_flags " " _korvel_runtime_flags)
    set(KORVEL_PC_LIBS
        "\${libdir}/${CMAKE_STATIC_LIBRARY_PREFIX}${_korvel_output_name}${CMAKE_STATIC_LIBRARY_SUFFIX} -pthread ${_korvel_runtime_flags}")
    set(KORVEL_PC_LIBS_PRIVATE "")
else()
    set(KORVEL_PC_NAME korvel)
    set(KORVEL_PC_CFLAGS "")
    set(KORVEL_PC_LIBS "-L\${libdir} -lkorvel")
    set(KORVEL_PC_LIBS_PRIVATE " -pthread")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/korvel.pc.in ${PROJECT_BINARY_DIR}/${KORVEL_PC_NAME}.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/${KORVEL_PC_NAME}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
