#pragma once

#include "report.h"

#include <vector>

// Name and version of every peer library this build of korvel_bench links.
std::vector<PeerVersion> peerVersions();
