// The reported language identifier.
#include "platform/win/WinNls.h"

#include <atomic>

namespace qzv::win {

namespace {

// Both getters read this one atomic, so threads need no lock; it starts as US English, 0x0409.
std::atomic<LANGID> GLangId{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)};

}  // namespace

LANGID GetSystemDefaultLangID() { return GLangId.load(); }

LANGID GetUserDefaultLangID() { return GLangId.load(); }

// Changes the user default too, and stores the identifier unchecked.
void SetSystemDefaultLangID(LANGID ALangId) { GLangId.store(ALangId); }

}  // namespace qzv::win
