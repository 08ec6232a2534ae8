// Where the highest serial of a trusted key set ever installed on this
// machine is kept (the serial itself: basictools/KeySetSerial.h).
#pragma once

#include <cstdint>
#include <string>

#include "basictools/KeySetSerial.h"

namespace Korvane::Platform
{

// The highest serial ever installed on this machine. It is kept beside the
// receipts, which outlive the helper's removal, so that removing the helper
// and blessing an older updater cannot bring back keys the maker retired.
// 0 when none was recorded.
uint64_t RecordedPackageKeySerial();
// Records serial when it is higher than the recorded one (root only; the
// receipts folder is made when missing). False with the reason logged.
bool RecordPackageKeySerial(uint64_t serial);

}  // namespace Korvane::Platform
