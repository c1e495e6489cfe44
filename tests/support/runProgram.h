// A program of the build run as a user runs it: its arguments as a vector,
// no shell between, its standard output and error captured.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

struct ProgramRun {
    int status = -1;  // the exit status, -1 when it could not start or did not exit
    std::string out, err;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A path in the test's temporary folder that no other test process uses
// (ctest runs tests side by side): `name` prefixed with this process's id.
inline std::string scratchPath(const std::string& tempDir, const std::string& name) {
    return tempDir + std::to_string(getpid()) + "_" + name;
}

// Runs `program` with `args`, waits for it and returns what it printed. The
// output goes through two files under `tempDir`, removed again.
inline ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                             const std::string& tempDir) {
    const std::string outPath = scratchPath(tempDir, "program_stdout"),
                      errPath = scratchPath(tempDir, "program_stderr");
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t redirect;
    posix_spawn_file_actions_init(&redirect);
    posix_spawn_file_actions_addopen(&redirect, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&redirect, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = 0;
    const bool spawned = posix_spawn(&child, argv[0], &redirect, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&redirect);
    ProgramRun run;
    int status = 0;
    if (spawned && waitpid(child, &status, 0) == child && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    return run;
}
