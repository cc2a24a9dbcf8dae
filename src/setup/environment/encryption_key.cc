#include "setup/environment/encryption_key.h"

#include <cstdlib>
#include <cstring>

namespace setup::environment {
namespace {

std::string& Key() {
  static std::string* key = new std::string();  // lives for the whole process
  return *key;
}

// Before every other initialiser of the program (module set-up may start
// tasks), whatever main does first.
__attribute__((constructor(101))) void TakeEncryptionKeyAtLoad() { TakeEncryptionKey(); }

}  // namespace

void TakeEncryptionKey() {
  char* value = std::getenv(kEncryptionKeyVar);
  if (value == nullptr) return;
  Key() = value;
  explicit_bzero(value, std::strlen(value));
  ::unsetenv(kEncryptionKeyVar);
}

const std::string& EncryptionKey() { return Key(); }

}  // namespace setup::environment
