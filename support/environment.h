// SPDX-License-Identifier: BSD-2-Clause
// The process's environment.
#pragma once

// The value of the environment variable name, or null: getenv's answer,
// from one pass over the environment that compares each entry with the
// name byte by byte and leaves it at the first byte that differs.
const char *environment_value(const char *name);
