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
// installed; with no stage to relay to they only note what arrived.
#pragma once

#include <signal.h>
#include <sys/types.h>

// Whether the handlers are in place, so that a child must reset them.
bool relay_handlers_installed();

// Whether a stage is being relayed to.
bool relay_busy();

// Starts relaying to stage, which has exec'd, then gives the calling thread
// back caller_mask: the start blocked every signal, and one that arrived
// meanwhile is relayed whoever sent it, since the stage may not have got it.
// The handlers are installed the first time, for the signals the caller
// does not ignore: with SA_RESTART, and each of them blocked while one runs.
void relay_start(pid_t stage, const sigset_t *caller_mask);

// Whether pid is the stage relayed to.
bool relay_is_for(pid_t pid);

// Stops relaying.  Called once the stage has ended but before it is
// collected: while it is a zombie its pid cannot be another process's.
void relay_stop();

// Whether the process received signal_number through the handlers.
bool relay_received(int signal_number);
