// SPDX-License-Identifier: BSD-2-Clause
// Where the system writes the core file of a process that dies by a signal
// whose default action dumps one.
#pragma once

#include <string>

// The pattern the kernel names core files by: Linux's
// /proc/sys/kernel/core_pattern, FreeBSD's kern.corefile sysctl; empty when
// the system tells none.
std::string core_file_pattern();

// Whether a core file lands in the dying process's working folder: the
// pattern is a plain name there, not a program the core is handed to
// ("|..."), which ignores the core size limit, nor a path into another
// folder, where writing it may fail.  Only then does a test know whether
// a core file is written.
bool cores_in_working_folder();
