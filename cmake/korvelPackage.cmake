# The Debian packages that `cpack -G DEB` makes from a build of the library:
#   libkorvelMAJOR.MINOR  the shared library (a shared build only);
#   libkorvel-dev         the headers, the CMake package, the pkg-config files
#                         and what a program links: the shared library's link
#                         name, and libkorvel.a from a static build.
# A Debian -dev package carries both libraries: a shared build whose
# KORVEL_PACKAGE_STATIC_BUILD names a built static tree of the same source
# packs that tree's archive, package files and korvel-static.pc as well.

set(KORVEL_PACKAGE_MAINTAINER "korvel maintainers <maintainers@users.noreply.c-seed-67eca813.example>"
    CACHE STRING "Maintainer of the Debian packages, as 'name <address>'")
set(KORVEL_PACKAGE_STATIC_BUILD "" CACHE PATH
    "A static build tree of this source whose library the Debian packages carry too (shared builds)")

get_target_property(_korvel_type korvel_broadphase TYPE)
set(_korvel_soversion ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
set(_korvel_runtime_package libkorvel${_korvel_soversion})
set(_korvel_dev_package libkorvel-dev)
set(_korvel_debian_release 1)

set(CPACK_PACKAGE_NAME korvel)
set(CPACK_PACKAGE_VENDOR "the korvel developers")
set(CPACK_PACKAGE_CONTACT "${KORVEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "exact 2D broad-phase collision detection for axis-aligned boxes")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${_korvel_debian_release})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# Each package's description: the summary above, then this and what it holds.
set(_korvel_about "korvel keeps a set of axis-aligned boxes that are added, moved and removed,
and at each step reports every pair that overlaps, with the pairs that began
and ended to overlap since the last step; AABB and point queries and segment
casts; optionally on several threads.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_korvel_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The ABI holds within a minor release (the soname is major.minor), so the
# shlibs file lets a program built against 0.3.0 run with any later 0.3.x.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${_korvel_about}
This package holds the shared library.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${_korvel_dev_package})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "${_korvel_about}
This package holds the headers, the CMake package korvel (korvel::broadphase),
the pkg-config files and the library to link.")

# Debian wants each package's license at /usr/share/doc/PACKAGE/copyright;
# a plain install leaves these out.
function(korvel_package_copyright component package)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
        RENAME copyright
        COMPONENT ${component}
        EXCLUDE_FROM_ALL)
endfunction()
korvel_package_copyright(development ${_korvel_dev_package})

set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/")
if(_korvel_type STREQUAL "SHARED_LIBRARY")
    korvel_package_copyright(runtime ${_korvel_runtime_package})
    set(CPACK_COMPONENTS_ALL runtime development)
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
        "${_korvel_runtime_package} (= ${PROJECT_VERSION}-${_korvel_debian_release})")
    if(KORVEL_PACKAGE_STATIC_BUILD)
        load_cache(${KORVEL_PACKAGE_STATIC_BUILD} READ_WITH_PREFIX _korvel_static_
            korvel_SOURCE_DIR BUILD_SHARED_LIBS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
        if(NOT _korvel_static_korvel_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR OR _korvel_static_BUILD_SHARED_LIBS
           OR NOT _korvel_static_CMAKE_INSTALL_LIBDIR STREQUAL CMAKE_INSTALL_LIBDIR
           OR NOT _korvel_static_CMAKE_INSTALL_INCLUDEDIR STREQUAL CMAKE_INSTALL_INCLUDEDIR)
            message(FATAL_ERROR "KORVEL_PACKAGE_STATIC_BUILD (${KORVEL_PACKAGE_STATIC_BUILD}) is not a static build "
                                "of ${PROJECT_SOURCE_DIR} with this build's install directories")
        endif()
        list(PREPEND CPACK_INSTALL_CMAKE_PROJECTS "${KORVEL_PACKAGE_STATIC_BUILD};${PROJECT_NAME};ALL;/")
    endif()
else()
    if(KORVEL_PACKAGE_STATIC_BUILD)
        message(WARNING "KORVEL_PACKAGE_STATIC_BUILD is for shared builds: this static build packs its own archive")
    endif()
    set(CPACK_COMPONENTS_ALL development)
endif()

include(CPack)
