// The service's systemd unit restrictions, imitated by hand in the test bed (no systemd runs
// as PID 1 here): the capability bounding set and no-new-privileges through setpriv, and
// RestrictNamespaces=yes through a seccomp filter of the same effect as the one systemd
// installs.
#pragma once

#include "platform/run_command.h"

#include <string>

// The value of `key` in the [Service] section of the unit at `unit_path` (by default the
// service's own), or empty.
std::string unit_setting(const std::string& key, const std::string& unit_path = SERVICE_UNIT_PATH);

// `argv` prefixed with setpriv, dropping every capability outside the unit's
// CapabilityBoundingSet and setting no-new-privileges as NoNewPrivileges=yes does.
command_args under_unit_capabilities(const command_args& argv,
                                     const std::string& unit_path = SERVICE_UNIT_PATH);

// Refuses, for the calling process and everything it starts, the creation of and entry into
// namespaces: unshare and setns fail with EPERM, clone with a namespace flag too, and clone3
// with ENOSYS (its flags cannot be looked at, so the C library falls back to clone). Sets
// no-new-privileges, which installing the filter requires. False when the filter was not
// installed.
bool restrict_namespaces();
