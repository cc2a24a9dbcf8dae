// The password key of the deployment (ENCRYPTION_KEY): taken out of the
// process environment before any task starts, so that no child process
// (sh, touch, reboot, xdg-open) inherits it, and kept in memory only.
// TakeEncryptionKey runs before any other thread exists (it is also run
// when the program is loaded); EncryptionKey may then be read from any
// thread.
#pragma once

#include <string>

namespace setup::environment {

inline constexpr char kEncryptionKeyVar[] = "ENCRYPTION_KEY";

// Moves ENCRYPTION_KEY from the environment into memory: the variable is
// removed and its bytes in the environment block are overwritten, so that
// neither child processes nor /proc/<pid>/environ show it. Without the
// variable it keeps the key it holds. Safe to call again.
void TakeEncryptionKey();

// The key taken; empty when the deployment gave none.
const std::string& EncryptionKey();

}  // namespace setup::environment
