// One service per host: the instance that changes the host's routes, DNS and firewall holds
// a lock under /run for its whole life, so a second one started by mistake stops before it
// touches anything the first one owns (its nft table, saved routes, control socket).
#pragma once

inline constexpr const char* INSTANCE_LOCK_PATH = "/run/corvanedriver.lock";
// Exit status of an instance that found another one holding the lock, or could not take it.
inline constexpr int EXIT_ALREADY_RUNNING = 2;

// Takes the lock at `path` and keeps it until the process ends (across daemon(), whose child
// inherits the descriptor; helper scripts do not). When another process holds it, or the
// file cannot be used, prints why to standard error and returns false. A lock still held
// after the process that recorded itself in it has ended is waited for, a short bounded time.
bool instance_lock_take(const char* path);

// Writes the calling process's id into the lock file, for the message a second instance
// prints. Call it after detaching, when the id no longer changes.
void instance_lock_record_pid();
