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
// 0 when none was recorded, or when the receipts folder is not one of this
// user's alone (a link, or one that somebody else owns or may write: what
// it holds is theirs).
uint64_t RecordedPackageKeySerial();
// Records serial when it is higher than the recorded one (root only; the
// receipts folder is made when missing, and refused when it is not this
// user's alone). False with the reason logged.
bool RecordPackageKeySerial(uint64_t serial);

}  // namespace Korvane::Platform
