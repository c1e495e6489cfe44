# How the library korvel_broadphase is exported from a shared build and
# installed: the library, its public headers, the CMake package korvel
# (korvel::broadphase) and korvel.pc. Included from src/, where the target and
# KORVEL_GENERATED_INCLUDE are defined.

get_target_property(_korvel_type korvel_broadphase TYPE)
if(_korvel_type STREQUAL "SHARED_LIBRARY")
    # Hidden visibility leaves the std:: template instances visible; the
    # version script keeps them, and anything else outside namespace korvel, in.
    set(_korvel_map ${CMAKE_CURRENT_LIST_DIR}/../src/korvel.map)
    target_link_options(korvel_broadphase PRIVATE "LINKER:--version-script=${_korvel_map}")
    set_property(TARGET korvel_broadphase APPEND PROPERTY LINK_DEPENDS ${_korvel_map})
endif()

if(NOT KORVEL_INSTALL)
    return()
endif()

include(CMakePackageConfigHelpers)
set(_korvel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/korvel)

install(TARGETS korvel_broadphase EXPORT korvelTargets)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/korvel ${KORVEL_GENERATED_INCLUDE}/korvel
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.h")
install(EXPORT korvelTargets
    NAMESPACE korvel::
    DESTINATION ${_korvel_cmake_dir})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/korvelConfig.cmake.in
    ${PROJECT_BINARY_DIR}/korvelConfig.cmake
    INSTALL_DESTINATION ${_korvel_cmake_dir})
# Before 1.0 a minor release may change the API and the ABI (the soname is
# major.minor), so only releases of the same minor version are compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/korvelConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/korvelConfig.cmake ${PROJECT_BINARY_DIR}/korvelConfigVersion.cmake
    DESTINATION ${_korvel_cmake_dir})

# korvel.pc finds its prefix from its own place, so that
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
# link, so they are in Libs; a shared one has them recorded already.
if(_korvel_type STREQUAL "STATIC_LIBRARY")
    set(KORVEL_PC_CFLAGS " -DKORVEL_STATIC_DEFINE")
    set(KORVEL_PC_LIBS " -pthread")
    set(KORVEL_PC_LIBS_PRIVATE "")
else()
    set(KORVEL_PC_CFLAGS "")
    set(KORVEL_PC_LIBS "")
    set(KORVEL_PC_LIBS_PRIVATE " -pthread")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/korvel.pc.in ${PROJECT_BINARY_DIR}/korvel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/korvel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
