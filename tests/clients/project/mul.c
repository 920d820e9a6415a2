/* SPDX-License-Identifier: BSD-2-Clause */
#include "calc.h"

/* Multiplies by repeated addition, so that this member needs another one. */
int calc_mul(int a, int b)
{
    int product = 0;
    for (int i = 0; i < b; ++i)
        product = calc_add(product, a);
    return product;
}
