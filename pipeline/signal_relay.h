// SPDX-License-Identifier: BSD-2-Clause
// The signals that reach a caller while it waits for one stage, passed on
// to the stage as a careful wrapper passes them, by a synchronous
// supervisor: no handler is installed.
//
// The calling thread blocks SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP,
// SIGCONT and SIGCHLD just before the stage is started, and the child
// gives the caller's mask back just before its exec.  A start that fails
// gives the mask back at once, so that a signal that came meanwhile does
// what it would have done.  Once the stage runs, the caller waits for it
// by taking those signals one at a time (relay_wait):
//
//   - SIGHUP, SIGINT, SIGQUIT, SIGTERM and SIGTSTP that a process sent the
//     caller are passed on to the stage.  One the kernel sent to the whole
//     process group, as a terminal does for Ctrl-C, reached the stage too
//     and is not, but a kernel's SIGHUP is when the caller leads its
//     session (a hangup goes to the session leader alone).  One the stage
//     sent is never passed back.  A signal the caller ignores stays
//     ignored: it is dropped.
//   - When the stage stops, the caller stops itself by the same signal, so
//     that a shell sees the job stopped; when the caller is continued it
//     continues the stage.  A SIGTSTP from the terminal stops the caller,
//     which the stage's own stop then does not stop again.
//   - SIGCHLD: the stage's state is looked at, without blocking.
//
// The stage is waited for only while it is unreaped, so its pid is never
// another process's when a signal is passed on.  Once it is reaped the
// calling thread's mask is the caller's again, no disposition is changed,
// and a signal taken for the caller's own use (a SIGCHLD of another child,
// a signal the caller has a handler for) is raised again for it.
//
// Windows that remain, each a few instructions wide: a terminal's signal
// that arrives between the block and the vfork reaches the caller alone
// (there is no child yet) and, taken later as the kernel's, is not passed
// on; a stop that comes after the child has given the mask back and before
// its exec stops the child with its parent still in vfork, until the job is
// continued; and one process's SIGCONT to the whole group may reach the
// caller before the stopped stage, which then gets a second one.
//
// Threads: process-directed signals go to any thread that does not block
// them, so a caller with other threads sees them here only if those block
// them too; another thread may also take the stage's SIGCHLD.  The wait is
// therefore a bounded one, followed by a look at the stage, and never hangs
// for good.  At most one stage is relayed to at a time in a process: the
// start claims the relay atomically, and the reap gives the claim back.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

// One relayed stage, in the record of the caller that waits for it.
struct SignalRelay {
    pid_t stage;            // the stage relayed to, once it has exec'd
    sigset_t blocked;       // the relay's signals, blocked for the start and the wait
    sigset_t caller_mask;   // the calling thread's mask before the start
    unsigned received;      // a bit for each of the passed-on signals that reached the caller
    unsigned for_caller;    // the same for those it has handlers for, raised again at the end
    bool stray_sigchld;     // a SIGCHLD of another child was taken
    bool stage_stopped;
};

// Adds to set the signals blocked while a stage is started and waited for.
void relay_add_blocked_signals(sigset_t *set);

// Drops the SIGTSTPs pending for the calling thread: a stop already carried
// out, or one that came before a stage's exec.  Bare system calls alone,
// so that the vfork child makes it too.
void relay_drop_pending_stops();

// Claims the process's one relayed stage for relay, which starts empty,
// and fills in its blocked signals; false when another stage holds it.
bool relay_claim(SignalRelay *relay);
// Gives the claim back after a start that failed, with the caller's mask.
void relay_abandon(SignalRelay *relay);

// Waits for relay->stage to end, passing signals on as above, and reaps
// it: its raw status in *status and, when usage is not null, its resource
// usage.  Then gives back the caller's mask and the claim.  Returns the
// pid, or -1 with errno set when the stage cannot be waited for.
pid_t relay_wait(SignalRelay *relay, int *status, struct rusage *usage);

// Whether signal_number reached the caller while it waited, not ignored.
bool relay_received(const SignalRelay *relay, int signal_number);
