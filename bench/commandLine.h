// What korvel's command-line programs share: how a command line is parsed and
// refused, and how it is printed back with the results.
#pragma once

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <string>

// Parses the command line into `app`. Returns the status the program exits
// with when it must stop here: 0 after --help, 2 (with a message on stderr
// naming the program and pointing at --help) for arguments that do not parse.
inline std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << argv[0] << ": " << e.what() << "\n(" << argv[0] << " --help lists the options)\n";
        return 2;
    }
    return std::nullopt;
}

// The command as it was typed, its words joined by spaces, for the report.
inline std::string commandLine(int argc, char** argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) line += (i ? " " : "") + std::string(argv[i]);
    return line;
}
