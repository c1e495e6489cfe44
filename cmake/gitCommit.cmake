# Writes OUTPUT, a C++ source that defines korvelCommit(), from the git
# checkout at SOURCE_DIR using GIT (may be empty). The file is rewritten only
# when the text changes, so that an unchanged commit rebuilds nothing.
set(commit "unknown")
if(GIT)
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --short HEAD
                    OUTPUT_VARIABLE head RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed AND NOT head STREQUAL "")
        set(commit "${head}")
        execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" diff --quiet HEAD --
                        RESULT_VARIABLE changed OUTPUT_QUIET ERROR_QUIET)
        if(changed)
            string(APPEND commit "-dirty")
        endif()
    endif()
endif()
set(text "#include \"buildInfo.h\"\n\nconst char* korvelCommit() { return \"${commit}\"; }\n")
set(old "")
if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
    file(WRITE "${OUTPUT}" "${text}")
endif()
