// The serial number of a trusted key set. The set is one PEM file of public
// keys; its serial is a line "Korvane-Key-Serial: N" before the first key
// (PEM readers skip text outside the key blocks). A maker raises the serial
// whenever the set changes, so that a blessing can tell an older set from a
// newer one: it never replaces the installed set with one of a lower serial,
// and a newer set may drop (retire) keys. Pure file reads; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Korvane::Platform
{

extern const char* const kKeySerialField;  // "Korvane-Key-Serial:"

// The serial of the set in the file; 0 when the file or the line is missing
// or the number is not plain decimal digits.
uint64_t ReadPackageKeySerial(const std::string& pemFile);

// The highest serial ever installed on this machine. It is kept beside the
// receipts, which outlive the helper's removal, so that removing the helper
// and blessing an older updater cannot bring back keys the maker retired.
// 0 when none was recorded.
uint64_t RecordedPackageKeySerial();
// Records serial when it is higher than the recorded one (root only; the
// receipts folder is made when missing). False with the reason logged.
bool RecordPackageKeySerial(uint64_t serial);

}  // namespace Korvane::Platform
