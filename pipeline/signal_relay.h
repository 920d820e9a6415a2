// SPDX-License-Identifier: BSD-2-Clause
// The signals a process sends to a caller that waits for a stage, passed on
// to the stage, as a careful wrapper passes them: SIGHUP, SIGINT, SIGQUIT
// and SIGTERM.  One that the kernel sent the whole process group, as a
// terminal does for Ctrl-C, reached the stage too and is not passed on; a
// kernel's SIGHUP is, when the caller leads its session (a hangup goes to
// the session leader alone); one the stage sent itself never is.
//
// The state is the process's: one stage at a time is relayed to, by a
// caller that waits for it on one thread.  The handlers stay in place once
// installed; with no stage to relay to they only note what arrived.  They
// are safe in a child the caller starts: one that reaches a child before
// it has exec'd ends it as the signal's default action would, and touches
// nothing of the caller's.
#pragma once

#include <signal.h>
#include <sys/types.h>

// Whether a stage is being relayed to.
bool relay_busy();

// Before a stage of caller (the calling process, by its pid) is started:
// installs the handlers the first time, for the signals the caller does not
// ignore, with SA_RESTART and each of them blocked while one runs; and
// forgets what arrived before.
void relay_prepare(pid_t caller);

// Starts relaying to stage, which has exec'd.  What arrived since
// relay_prepare is passed on whoever sent it, since the stage may not have
// got it.
void relay_start(pid_t stage);

// Whether pid is the stage relayed to.
bool relay_is_for(pid_t pid);

// Stops relaying.  Called once the stage has ended but before it is
// collected: while it is a zombie its pid cannot be another process's.
void relay_stop();

// Whether the process received signal_number through the handlers.
bool relay_received(int signal_number);
