// The one way the service starts an external program: an argument vector handed to
// posix_spawn, never a shell, so no value can change what the command does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using command_args = std::vector<std::string>;

// The command written out as one text, arguments separated by blanks (for log lines).
std::string command_text(const command_args& argv);

// Logs "Running '%s'" at `log_level`, runs argv[0] (an absolute path, or a name looked up
// in PATH) and waits for it. Success is exit status 0. Standard output is discarded.
bool run_command(const command_args& argv, uint8_t log_level = 2);

// As run_command, and collects the program's standard output into `out`.
bool run_command_output(const command_args& argv, std::string& out, uint8_t log_level = 2);

// As run_command (collecting standard output into `out` when it is given), but returns the
// exit status itself: -1 when the program could not be started (errno says why) or did not
// exit normally.
int run_command_status(const command_args& argv, std::string* out = nullptr, uint8_t log_level = 2);

// Tests replace the process start with a recorder. The replacement receives the vector
// and fills `out` (may be ignored); it returns the exit status. Pass nullptr to restore.
using command_runner_fn = int (*)(const command_args& argv, std::string& out);
void command_runner_set(command_runner_fn fn);
