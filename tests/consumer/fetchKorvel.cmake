include(FetchContent)
FetchContent_Declare(korvel
    GIT_REPOSITORY https://example.com/korvel.git  # where you get korvel from
    GIT_TAG v0.2.0
    GIT_SHALLOW ON)
FetchContent_MakeAvailable(korvel)  # then link korvel::broadphase
