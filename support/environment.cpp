// SPDX-License-Identifier: BSD-2-Clause
#include "support/environment.h"

extern char **environ;

const char *environment_value(const char *name)
{
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char *c = *entry;
        const char *n = name;
        while (*n != '\0' && *c == *n) {
            ++c;
            ++n;
        }
        if (*n == '\0' && *c == '=')
            return c + 1;
    }
    return nullptr;
}
