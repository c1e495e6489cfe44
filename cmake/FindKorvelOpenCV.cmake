# Imported targets OpenCV::core, OpenCV::imgproc and OpenCV::highgui from
# Debian's per-module -dev packages. OpenCV's own CMake package ships only with
# the libopencv-dev meta package, which drags in every module.
find_path(KorvelOpenCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
set(_korvel_opencv_vars KorvelOpenCV_INCLUDE_DIR)
foreach(module core imgproc highgui)
    find_library(KorvelOpenCV_${module}_LIBRARY opencv_${module})
    list(APPEND _korvel_opencv_vars KorvelOpenCV_${module}_LIBRARY)
endforeach()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(KorvelOpenCV REQUIRED_VARS ${_korvel_opencv_vars})

if(KorvelOpenCV_FOUND)
    foreach(module core imgproc highgui)
        if(NOT TARGET OpenCV::${module})
            add_library(OpenCV::${module} UNKNOWN IMPORTED)
            set_target_properties(OpenCV::${module} PROPERTIES
                IMPORTED_LOCATION "${KorvelOpenCV_${module}_LIBRARY}"
                INTERFACE_INCLUDE_DIRECTORIES "${KorvelOpenCV_INCLUDE_DIR}")
        endif()
    endforeach()
    set_property(TARGET OpenCV::imgproc APPEND PROPERTY INTERFACE_LINK_LIBRARIES OpenCV::core)
    set_property(TARGET OpenCV::highgui APPEND PROPERTY INTERFACE_LINK_LIBRARIES OpenCV::imgproc)
endif()
