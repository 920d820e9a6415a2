# SPDX-License-Identifier: BSD-2-Clause
# A plain makefile: the compiler, the archiver, its flags, the indexer and
# the symbol lister come from the usual variables (make itself defines CC,
# AR and ARFLAGS), and CFLAGS and LDFLAGS reach the compiler and the link
# as make's own rules pass them.
RANLIB ?= ranlib
NM ?= nm

objects = add.o mul.o name.o

all: calc_demo calc.syms

libcalc.a: $(objects)
	$(AR) $(ARFLAGS) $@ $^
	$(RANLIB) $@

calc_demo: main.o libcalc.a
	$(CC) $(LDFLAGS) -o $@ main.o -L. -lcalc

calc.syms: libcalc.a
	$(NM) -g --defined-only libcalc.a > $@

$(objects) main.o: calc.h

.PHONY: all
