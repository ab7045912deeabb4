// The stand-ins for the servers outside this system: the alternate port map,
// the port mapper and the manager. Real TCP servers on loopback, started
// in-process by tests (ephemeral ports) or as the standalone programs of the
// demo. Each can be scripted per request code and records every message.
// Test and demo tools only; never installed.
#pragma once
#include "sim/sim_altpmap.h"
#include "sim/sim_heartbeat.h"
#include "sim/sim_manager.h"
#include "sim/sim_portmapper.h"
#include "sim/simcore.h"
