include(FetchContent)
# KORVEL_ARCHIVE: the path or URL of a .tar.gz of korvel's source
FetchContent_Declare(korvel URL "${KORVEL_ARCHIVE}")
FetchContent_MakeAvailable(korvel)  # then link korvel::broadphase
