// SPDX-License-Identifier: BSD-2-Clause
// One program run to completion as the single final stage of a Pipeline.
#pragma once

struct SignalRelay;

// The Pipeline is the caller's frame's own and takes no heap for a stage
// that needs none (no output or error file).
// Returns null with *status set to the program's raw wait status, or a
// static message with *err set when it could not be started or waited for.
// With PEX_RELAY_SIGNALS in flags the signals that reach the caller while
// the program runs are relayed to it (pipeline/signal_relay.h), and what
// the relay saw is left in *relay when relay is not null.
const char *pex_run_once(int flags, const char *executable, const char *const *argv,
                         const char *program_name, const char *outname, const char *errname,
                         int *status, int *err, SignalRelay *relay = nullptr);
