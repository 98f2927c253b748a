// Roots of the network library's components. Each class sets its defaults
// in its own constructor, which runs after its base's.
#pragma once

#include "platform/rtl/Classes.h"

namespace qzv {

inline constexpr const char* gsIdVersion = "2023.5.0";

class TIdInitializerComponent : public TComponent {
public:
    explicit TIdInitializerComponent(TComponent* AOwner = nullptr) : TComponent(AOwner) {}

    // Being loaded from a form stream / living in a form designer.
    bool InLoadingState() const { return ComponentState().Contains(csLoading); }
    bool InDesignState() const { return ComponentState().Contains(csDesigning); }
};

class TIdBaseComponent : public TIdInitializerComponent {
public:
    explicit TIdBaseComponent(TComponent* AOwner = nullptr) : TIdInitializerComponent(AOwner) {}

    String Version() const { return gsIdVersion; }
};

}  // namespace qzv
