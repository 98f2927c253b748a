// The hook through which blocking calls made on the main thread can let a
// user interface breathe. The library defines no concrete anti-freeze; a
// program that wants one supplies a subclass with its Process.
#pragma once

#include "foundation/core/qzvIdBaseComponent.h"

namespace qzv {

inline constexpr const char* RSOnlyOneAntiFreeze = "Only one TIdAntiFreeze can exist per application.";

class TIdAntiFreezeBase : public TIdBaseComponent {
public:
    // Registers this instance (outside the designer); a second one raises
    // EIdException.
    explicit TIdAntiFreezeBase(TComponent* AOwner = nullptr);
    ~TIdAntiFreezeBase() override;

    bool Active() const { return FActive; }
    void SetActive(bool AValue) { FActive = AValue; }
    bool ApplicationHasPriority() const { return FApplicationHasPriority; }
    void SetApplicationHasPriority(bool AValue) { FApplicationHasPriority = AValue; }
    int32_t IdleTimeOut() const { return FIdleTimeOut; }
    void SetIdleTimeOut(int32_t AValue) { FIdleTimeOut = AValue; }
    bool OnlyWhenIdle() const { return FOnlyWhenIdle; }
    void SetOnlyWhenIdle(bool AValue) { FOnlyWhenIdle = AValue; }

    // Lets the user interface handle its pending work.
    virtual void Process() = 0;

    // An active instance is registered and the caller is the main thread.
    static bool ShouldUse();
    static void DoProcess(bool AIdle = true, bool AOverride = false);
    // Sleeps ATimeout milliseconds, processing every IdleTimeOut when in use.
    static void Sleep(int32_t ATimeout);

private:
    bool FActive = true;
    bool FApplicationHasPriority = true;
    int32_t FIdleTimeOut = 250;
    bool FOnlyWhenIdle = true;
};

// The registered instance, or null.
TIdAntiFreezeBase* GAntiFreeze();

}  // namespace qzv
