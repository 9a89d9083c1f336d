/*
 * Provides TickCount on Windows by returning GetTickCount.
 */
#include "records/statusreport.h"

#include "foundation/win.h"

uint32_t TickCount() { return ::GetTickCount(); }
