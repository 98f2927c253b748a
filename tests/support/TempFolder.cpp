/*
 * Makes a uniquely named folder in the constructor and removes it with its contents in the
 * destructor.
 */
#include "support/TempFolder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace qzv::test {

TTempFolder::TTempFolder(const std::string& APrefix) {
    const char* LBase = std::getenv("TMPDIR");
    std::string LTemplate = std::string(LBase && *LBase ? LBase : "/tmp") + "/" + APrefix + "_XXXXXX";
    // mkdtemp writes the final name over the six X's, so it needs a writable, null-terminated
    // copy.
    std::vector<char> LBuffer(LTemplate.begin(), LTemplate.end());
    LBuffer.push_back('\0');
    if (!::mkdtemp(LBuffer.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + LTemplate);
    FPath = LBuffer.data();
}

TTempFolder::~TTempFolder() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code LIgnored;
    std::filesystem::remove_all(FPath, LIgnored);
}

}  // namespace qzv::test
