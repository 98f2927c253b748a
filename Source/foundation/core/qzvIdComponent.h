// The network library's component: status and work events, and one use of
// the process-wide socket stack for as long as it exists.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>

#include "foundation/core/qzvIdBaseComponent.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

inline constexpr const char* RSStatusResolving = "Resolving hostname %s.";
inline constexpr const char* RSStatusConnecting = "Connecting to %s.";
inline constexpr const char* RSStatusConnected = "Connected.";
inline constexpr const char* RSStatusDisconnecting = "Disconnecting.";
inline constexpr const char* RSStatusText = "%s";
// RSStatusDisconnected ("Disconnected.") is in qzvIdExceptionCore.h.

enum TIdStatus : uint8_t {
    hsResolving,
    hsConnecting,
    hsConnected,
    hsDisconnecting,
    hsDisconnected,
    hsStatusText,
    ftpTransfer,
    ftpReady,
    ftpAborted
};

using TIdStatusEvent = std::function<void(TObject* ASender, TIdStatus AStatus, const String& AStatusText)>;

enum TWorkMode : uint8_t { wmRead, wmWrite };

using TWorkBeginEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode, int64_t AWorkCountMax)>;
using TWorkEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode, int64_t AWorkCount)>;
using TWorkEndEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode)>;

// The status text of a status, before formatting.
String IdStatusText(TIdStatus AStatus);

class TIdComponent : public TIdBaseComponent {
public:
    // Takes one use of the socket stack; the first use creates it.
    explicit TIdComponent(TComponent* AOwner = nullptr);
    // Gives the use back; the last one frees the stack.
    ~TIdComponent() override;

    TIdStatusEvent OnStatus;
    // Published by the subclasses that report transfers.
    TWorkBeginEvent OnWorkBegin;
    TWorkEvent OnWork;
    TWorkEndEvent OnWorkEnd;

    // Nested begin/end pairs report one begin, the running total and one end.
    virtual void BeginWork(TWorkMode AWorkMode, int64_t ASize = 0);
    virtual void DoWork(TWorkMode AWorkMode, int64_t ACount);
    virtual void EndWork(TWorkMode AWorkMode);

    // Work progress goes to the target instead, when one is set.
    TIdComponent* WorkTarget() const { return FWorkTarget; }
    void SetWorkTarget(TIdComponent* AValue);

    // Fires OnStatus with the status's text formatted with the arguments (one
    // empty text when none are given).
    void ReportStatus(TIdStatus AStatus);
    void ReportStatus(TIdStatus AStatus, std::initializer_list<TVarRec> AArgs);

protected:
    void Notification(TComponent* AComponent, TOperation AOperation) override;

private:
    struct TWorkInfo {
        int64_t Current = 0;
        int64_t Max = 0;
        int32_t Level = 0;
    };
    TWorkInfo FWorkInfos[2];
    TIdComponent* FWorkTarget = nullptr;
};

}  // namespace qzv
