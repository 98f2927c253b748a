// Real SOCKS servers from the system's packages, run in the foreground by
// the test on a loopback port: dante's danted (SOCKS 4 and 5 without
// authentication) and microsocks (SOCKS 5 with user name and password).
// Start fails (Error() says why) when the program is missing or does not
// come up; the tests then fail rather than skip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qzv::test {

// A program run in its own process group; stopped (the whole group) by
// Stop or the destructor.
class TChildProcess {
public:
    TChildProcess() = default;
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;
    ~TChildProcess() { Stop(); }
    // Output goes to ALogFile.
    bool Start(const std::vector<std::string>& AArgs, const std::string& ALogFile);
    bool Running();
    void Stop();

private:
    int FPid = -1;
};

class TSocksServer {
public:
    virtual ~TSocksServer();
    uint16_t Port() const { return FPort; }
    const std::string& Error() const { return FError; }

protected:
    // Runs the program and waits until it accepts on FPort.
    bool Launch(const std::vector<std::string>& AArgs);
    std::string FError;
    std::string FDir;
    uint16_t FPort = 0;
    TChildProcess FProcess;
};

class TDanteServer : public TSocksServer {
public:
    // SOCKS 4 and 5 without authentication, to loopback targets only.
    bool Start();
};

class TMicroSocks : public TSocksServer {
public:
    bool Start(const std::string& AUser, const std::string& APassword);
};

// The program's full path, or empty when it is not installed.
std::string FindProgram(const std::string& AName);

}  // namespace qzv::test
