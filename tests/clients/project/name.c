/* SPDX-License-Identifier: BSD-2-Clause */
#include "calc.h"

/* Hands out a pointer to static storage, which callers must not free. */
static const char calc_library_name[] = "calc";

const char *calc_name(void)
{
    return calc_library_name;
}
