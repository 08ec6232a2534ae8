// The deltas a product's description offers beside its image: its optional
// member "deltas", a list of {"from_version", "permalink", "size",
// "checksum"}, each a signed delta package (packages/DeltaManifest.h) that
// turns the release from_version into the described one, at permalink, of
// size bytes with that MD5; the signed release record gives its name, size
// and SHA-256 again. ReadProductDescription, and every reader from before
// deltas, ignores the member; this reader is for the updater that picks the
// delta of the installed version. A malformed list or item costs only the
// deltas it spoils, never the description: the image is always the way on.
// Pure functions; any thread.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "packages/ReleaseRecord.h"

namespace Korvane::Description
{

struct DescribedDelta
{
    std::string fromVersion;
    std::string permalink;
    uint64_t size = 0;
    std::string checksum;  // MD5, as the image's
};

// The usable deltas of the element, in its order: each item an object whose
// from_version is a version (IsComparableVersion) no earlier item has, whose
// permalink and checksum are non-empty texts and whose size is a whole
// number from 1. Each item left out, or the whole member when it is no
// list, adds one line to refused (when given) saying why.
std::vector<DescribedDelta> ReadDescribedDeltas(const boost::property_tree::ptree& element,
                                                std::vector<std::string>* refused = nullptr);

// Why the deltas an element describes and those its signed release record
// lists are not the same deltas, or the empty text: each must have one of
// the other's from the same version, whose permalink ends in the record's
// file name and whose size is the record's. refused is what
// ReadDescribedDeltas said of the element's items: a delta the updater would
// not read is a disagreement too.
std::string DeltasDisagreement(const std::vector<DescribedDelta>& described,
                               const std::vector<std::string>& refused,
                               const std::vector<Packages::ReleaseDelta>& recorded);

}  // namespace Korvane::Description
