// Scratch files for the analysis unit tests (base/test_files.h).
#pragma once

#include "base/test_files.h"

namespace tallowmere::analysis::testing {

using base::testing::kThreadSanitizer;
using base::testing::ScratchDir;

}  // namespace tallowmere::analysis::testing
