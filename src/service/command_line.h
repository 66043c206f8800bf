// The command line of the service and the defaults completed after it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct startup_options {
    int verbosity = 2;
    bool daemonize = true;
    uint32_t flags = 0;
    std::string log_path;        // empty: no log file
    std::string control_address; // a socket path, or a port when it starts with a digit
    bool help = false;           // "--help": print the options and exit, start nothing
    bool version = false;        // "--version": print the version and exit, start nothing
};

// Parses argv[1..argc-1]. Returns nothing when the command line is not valid; the caller
// then prints the usage line.
std::optional<startup_options> parse_command_line(int argc, const char* const* argv);

// Prints the usage line to standard error and ends the process with status 255.
[[noreturn]] void print_usage(const char* argv0);

// For "--help" or "--version": prints the options or the version to standard output and
// ends the process with status 0.
[[noreturn]] void print_information(const startup_options& options, const char* argv0);
