// Counted interfaces of the run-time layer: the root interface and a
// counted reference to one. What a release does is the implementing
// object's business: a count may own the object or only defer its freeing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace qzv {

class IInterface {
public:
    // Both return what the object chooses (-1 where the count does not own
    // the object).
    virtual int32_t _AddRef() = 0;
    virtual int32_t _Release() = 0;

protected:
    ~IInterface() = default;
};

// Holds one reference: _AddRef when taken, _Release when dropped.
template <class I>
class TInterfaceRef {
public:
    TInterfaceRef() = default;
    TInterfaceRef(std::nullptr_t) {}
    TInterfaceRef(I* AIntf) : FIntf(AIntf) {
        if (FIntf) FIntf->_AddRef();
    }
    TInterfaceRef(const TInterfaceRef& AOther) : TInterfaceRef(AOther.FIntf) {}
    TInterfaceRef(TInterfaceRef&& AOther) noexcept : FIntf(std::exchange(AOther.FIntf, nullptr)) {}
    template <class J, class = std::enable_if_t<std::is_convertible_v<J*, I*>>>
    TInterfaceRef(const TInterfaceRef<J>& AOther) : TInterfaceRef(static_cast<I*>(AOther.get())) {}
    ~TInterfaceRef() { reset(); }

    TInterfaceRef& operator=(const TInterfaceRef& AOther) {
        TInterfaceRef(AOther).swap(*this);
        return *this;
    }
    TInterfaceRef& operator=(TInterfaceRef&& AOther) noexcept {
        TInterfaceRef(std::move(AOther)).swap(*this);
        return *this;
    }

    // Drops the reference (the variable is cleared before the release).
    void reset() {
        if (I* LIntf = std::exchange(FIntf, nullptr)) LIntf->_Release();
    }
    void swap(TInterfaceRef& AOther) noexcept { std::swap(FIntf, AOther.FIntf); }

    I* get() const { return FIntf; }
    I* operator->() const { return FIntf; }
    I& operator*() const { return *FIntf; }
    explicit operator bool() const { return FIntf != nullptr; }

    friend bool operator==(const TInterfaceRef& A, const TInterfaceRef& B) { return A.FIntf == B.FIntf; }
    friend bool operator==(const TInterfaceRef& A, std::nullptr_t) { return A.FIntf == nullptr; }

private:
    I* FIntf = nullptr;
};

}  // namespace qzv
