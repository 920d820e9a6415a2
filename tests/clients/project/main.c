/* SPDX-License-Identifier: BSD-2-Clause */
#include <stdio.h>

#include "calc.h"

/* Prints one line of results and exits 0 only when calc_mul gives 6. */
int main(void)
{
    printf("%s: 2+3=%d 2*3=%d\n", calc_name(), calc_add(2, 3), calc_mul(2, 3));
    return calc_mul(2, 3) == 6 ? 0 : 1;
}
