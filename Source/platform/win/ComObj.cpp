/*
 * Keeps one process-wide table of object factories by class name, creates objects from it, and
 * forwards calls by method name to the object held.
 */
#include "platform/win/ComObj.h"

#include <map>
#include <mutex>

#include "platform/rtl/SysUtils.h"

namespace qzv::win {

namespace {

struct TOleClasses {
    std::mutex Lock;
    std::map<String, TOleClassFactory> Factories;  // by upper-case name
};

// Built on first use, so registration also works during static initialisation elsewhere.
TOleClasses& OleClasses() {
    static TOleClasses LClasses;
    return LClasses;
}

}  // namespace

Variant OleVariant::Invoke(const String& AName, const std::vector<Variant>& AArgs) const {
    if (!FObject) throw EOleError(Format(SOleNoMethod, {AName}));
    return FObject->Invoke(AName, AArgs);
}

void RegisterOleClass(const String& AProgID, TOleClassFactory AFactory) {
    TOleClasses& C = OleClasses();
    std::lock_guard<std::mutex> LGuard(C.Lock);
    // Registering a name again, in whatever case, replaces its factory.
    C.Factories[UpperCase(AProgID)] = std::move(AFactory);
}

OleVariant CreateOleObject(const String& AClassName) {
    // Copied out so that the factory runs unlocked; one that came back to this table would
    // otherwise deadlock.
    TOleClassFactory LFactory;
    {
        TOleClasses& C = OleClasses();
        std::lock_guard<std::mutex> LGuard(C.Lock);
        auto It = C.Factories.find(UpperCase(AClassName));
        if (It != C.Factories.end()) LFactory = It->second;
    }
    if (!LFactory) throw EOleSysError(SOleClassString, CO_E_CLASSSTRING);
    return OleVariant(LFactory());
}

}  // namespace qzv::win
