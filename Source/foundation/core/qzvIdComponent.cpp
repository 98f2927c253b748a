// The network library's component.
#include "foundation/core/qzvIdComponent.h"

#include "foundation/core/qzvIdExceptionCore.h"
#include "foundation/sockets/qzvIdStack.h"

namespace qzv {

//--- Tables --------------------------------------------------------------------

namespace {

// Indexed directly by the TIdStatus value, with no range check, so the entries must keep the
// enum's order and a new status needs its own entry here.
const char* const kStatusTexts[] = {
    RSStatusResolving,     // hsResolving
    RSStatusConnecting,    // hsConnecting
    RSStatusConnected,     // hsConnected
    RSStatusDisconnecting, // hsDisconnecting
    RSStatusDisconnected,  // hsDisconnected
    RSStatusText,          // hsStatusText
    RSStatusText,          // ftpTransfer
    RSStatusText,          // ftpReady
    RSStatusText,          // ftpAborted
};

}  // namespace

String IdStatusText(TIdStatus AStatus) {
    return kStatusTexts[AStatus];
}

//--- Public ----------------------------------------------------------------------

TIdComponent::TIdComponent(TComponent* AOwner) : TIdBaseComponent(AOwner) {
    TIdStack::IncUsage();
}

TIdComponent::~TIdComponent() {
    try {
        TIdStack::DecUsage();
    } catch (...) {
        // A destructor must not raise; the count cannot be wrong here.
    }
}

void TIdComponent::BeginWork(TWorkMode AWorkMode, int64_t ASize) {
    if (FWorkTarget) {
        // The target counts the work and fires its own events with itself as sender; this
        // component's counters stay untouched. Changing the target between a begin and its end
        // would split the pair over two counters.
        FWorkTarget->BeginWork(AWorkMode, ASize);
        return;
    }
    TWorkInfo& LInfo = FWorkInfos[AWorkMode];
    // Only the outermost begin sets Max and clears the total. After BeginWork of 100 and a nested
    // BeginWork of 20, Max stays 100 and both levels add to one total.
    if (++LInfo.Level == 1) {
        LInfo.Max = ASize;
        LInfo.Current = 0;
        if (OnWorkBegin) OnWorkBegin(this, AWorkMode, ASize);
    }
}

void TIdComponent::DoWork(TWorkMode AWorkMode, int64_t ACount) {
    if (FWorkTarget) {
        FWorkTarget->DoWork(AWorkMode, ACount);
        return;
    }
    TWorkInfo& LInfo = FWorkInfos[AWorkMode];
    // Work reported outside a begin/end pair is dropped.
    if (LInfo.Level < 1) return;
    LInfo.Current += ACount;
    if (OnWork) OnWork(this, AWorkMode, LInfo.Current);
}

void TIdComponent::EndWork(TWorkMode AWorkMode) {
    if (FWorkTarget) {
        FWorkTarget->EndWork(AWorkMode);
        return;
    }
    TWorkInfo& LInfo = FWorkInfos[AWorkMode];
    // The event fires before the level drops, so a BeginWork made inside the handler counts as
    // nested and is not reported.
    if (LInfo.Level == 1 && OnWorkEnd) OnWorkEnd(this, AWorkMode);
    --LInfo.Level;
}

void TIdComponent::SetWorkTarget(TIdComponent* AValue) {
    if (FWorkTarget == AValue) return;
    if (FWorkTarget) FWorkTarget->RemoveFreeNotification(this);
    FWorkTarget = AValue;
    // Registering for the target's destruction is what lets Notification clear the pointer before
    // it dangles.
    if (FWorkTarget) FWorkTarget->FreeNotification(this);
}

void TIdComponent::ReportStatus(TIdStatus AStatus) {
    // The empty text gives the "%s" in some status texts an argument to take.
    ReportStatus(AStatus, {String()});
}

void TIdComponent::ReportStatus(TIdStatus AStatus, std::initializer_list<TVarRec> AArgs) {
    if (!OnStatus) return;
    OnStatus(this, AStatus, FormatInvariant(IdStatusText(AStatus), AArgs));
}

void TIdComponent::Notification(TComponent* AComponent, TOperation AOperation) {
    if (AOperation == opRemove && AComponent == FWorkTarget) FWorkTarget = nullptr;
    TIdBaseComponent::Notification(AComponent, AOperation);
}

}  // namespace qzv
