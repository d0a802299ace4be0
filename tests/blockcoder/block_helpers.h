#pragma once
// Shared fixtures for the block compressor tests: a growable output stream,
// deterministic data generators and the corpus.
#include <cstdint>
#include <vector>

#include "common/corpus.h"
#include "common/random_bytes.h"
#include "stream/VectorPipe.h"

namespace blocktest {

using kyttest::randomBytes;
using kyttest::periodic;

}  // namespace blocktest
