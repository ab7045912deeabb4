// Shared by the sources of the manager's tables; not for callers.
#pragma once

// Refreshes the allocation-map record of PartTable[i] (no file, one bit per
// block) and, for the tools that have one, copies the group into
// TempPartTable[i], which keeps its own record pointer and gets a copy of
// the record's contents.
void fsm_sync_temp_group(int i);
