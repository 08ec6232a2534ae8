/*
 * Defines the single success value that message clients return and compare.
 */
#include "ipc/IPCErrorCode.h"

namespace Korvane::IPC
{

const IPCErrorCode NoIPCError;

}  // namespace Korvane::IPC
