#pragma once

// The commit korvel_bench was built from: git's short hash, with "-dirty" when
// tracked files had changes, or "unknown" outside a git checkout. Regenerated
// at every build, so it never lags behind a commit.
const char* korvelCommit();
