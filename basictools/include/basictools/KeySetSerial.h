// The serial number of a trusted key set. The set is one PEM file of public
// keys; its serial is a line "Korvane-Key-Serial: N" before the first key
// (PEM readers skip text outside the key blocks). A maker raises the serial
// whenever the set changes, so that a blessing can tell an older set from a
// newer one, and the maker's tools can name the set they checked against.
// Pure file reads; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Korvane
{

extern const char* const kKeySerialField;  // "Korvane-Key-Serial:"

// The serial of the set in the file; 0 when the file or the line is missing
// or the number is not plain decimal digits (at most 18).
uint64_t ReadPackageKeySerial(const std::string& pemFile);

// A serial written as plain decimal digits (at most 18); 0 otherwise.
uint64_t ParsePackageKeySerial(const std::string& digits);

}  // namespace Korvane
