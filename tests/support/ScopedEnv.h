// An environment variable set (or, with a null value, removed) for a
// scope, and put back as it was afterwards. For single-threaded test steps:
// the environment is process-wide.
#pragma once

#include <stdlib.h>

#include <string>

namespace qzv::test {

class TScopedEnv {
public:
    TScopedEnv(const char* AName, const char* AValue) : FName(AName) {
        if (const char* LOld = ::getenv(AName)) {
            FOld = LOld;
            FHad = true;
        }
        if (AValue)
            ::setenv(AName, AValue, 1);
        else
            ::unsetenv(AName);
    }
    ~TScopedEnv() {
        if (FHad)
            ::setenv(FName.c_str(), FOld.c_str(), 1);
        else
            ::unsetenv(FName.c_str());
    }
    TScopedEnv(const TScopedEnv&) = delete;
    TScopedEnv& operator=(const TScopedEnv&) = delete;

private:
    std::string FName, FOld;
    bool FHad = false;
};

}  // namespace qzv::test
