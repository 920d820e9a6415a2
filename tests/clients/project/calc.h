// SPDX-License-Identifier: BSD-2-Clause
#ifndef CALC_H
#define CALC_H

// Declares the functions that main.c calls to print and check results.
int calc_add(int a, int b);
int calc_mul(int a, int b);
const char *calc_name(void);

#endif
