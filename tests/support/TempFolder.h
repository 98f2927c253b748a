// A folder of the test's own under the system's temporary folder (TMPDIR,
// else /tmp), removed with all it holds when the object goes. Its name is
// unique on the machine, so suites that run at once (in parallel, in other
// build folders) never share one.
#pragma once

#include <filesystem>
#include <string>

namespace qzv::test {

class TTempFolder {
public:
    // The folder's name starts with APrefix; throws when it cannot be made.
    explicit TTempFolder(const std::string& APrefix = "qzv");
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;
    ~TTempFolder();

    const std::filesystem::path& Path() const { return FPath; }
    // The path of AName inside the folder.
    std::string File(const std::string& AName) const { return (FPath / AName).string(); }

private:
    std::filesystem::path FPath;
};

}  // namespace qzv::test
