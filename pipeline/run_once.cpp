// SPDX-License-Identifier: BSD-2-Clause
#include "pipeline/run_once.h"

#include "pipeline/posix_backend.h"
#include "pipeline/signal_relay.h"

const char *pex_run_once(int flags, const char *executable, const char *const *argv,
                         const char *program_name, const char *outname, const char *errname,
                         int *status, int *err, SignalRelay *relay)
{
    // The Pipeline lives on this frame, and its one stage's entries in it:
    // a run of one program allocates nothing of its own.  So does the
    // relay, which the POSIX backend finds in the Pipeline's backend data.
    Pipeline pipeline;
    pex_init_with_ops(&pipeline, 0, program_name, nullptr, &posix_pipeline_ops);
    SignalRelay own_relay = {};
    if ((flags & PEX_RELAY_SIGNALS) != 0)
        pipeline.backend_data = relay != nullptr ? (*relay = {}, relay) : &own_relay;
    const char *message = pex_add_stage(&pipeline, flags, executable, argv, outname, errname, err);
    if (message == nullptr && !pex_get_status(&pipeline, 1, status)) {
        *err = 0;
        message = "pex_get_status failed";
    }
    pex_finish(&pipeline);
    return message;
}
