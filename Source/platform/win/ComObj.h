// Automation objects over implementations of our own: CreateOleObject finds
// a class by its programmatic name and gives an object whose methods are
// called late-bound, by name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/rtl/System.h"
#include "platform/rtl/Variants.h"

namespace qzv::win {

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000E);
inline constexpr HRESULT RPC_E_WRONG_THREAD = static_cast<HRESULT>(0x8001010E);

inline constexpr const char* SOleClassString = "Invalid class string";
inline constexpr const char* SOleClassNotRegistered = "Class not registered";
inline constexpr const char* SOleBadParamCount = "Invalid number of parameters";
inline constexpr const char* SOleWrongThread =
    "The application called an interface that was marshalled for a different thread";
inline constexpr const char* SOleNoMethod = "Method '%s' not supported by automation object";

QZV_DECLARE_EXCEPTION(EOleError, Exception);

// An automation call that failed with a result code.
class EOleSysError : public EOleError {
public:
    EOleSysError(const String& AMsg, HRESULT AErrorCode) : EOleError(AMsg), FErrorCode(AErrorCode) {}
    HRESULT ErrorCode() const { return FErrorCode; }

private:
    HRESULT FErrorCode;
};

// An automation object: its methods are found by name at the call.
class IDispatch {
public:
    virtual ~IDispatch() = default;
    // Runs the method AName (letter case ignored) with AArgs. Raises
    // EOleError "Method '%s' not supported by automation object" for a name
    // it does not have, EOleSysError for a failing call.
    virtual Variant Invoke(const String& AName, const std::vector<Variant>& AArgs) = 0;
};

// A reference to an automation object; the object is released with the last
// reference.
class OleVariant {
public:
    OleVariant() = default;
    explicit OleVariant(std::shared_ptr<IDispatch> AObject) : FObject(std::move(AObject)) {}

    explicit operator bool() const { return FObject != nullptr; }
    // Raises EOleError "Method '%s' not supported by automation object" on
    // an empty reference.
    Variant Invoke(const String& AName, const std::vector<Variant>& AArgs = {}) const;

private:
    std::shared_ptr<IDispatch> FObject;
};

// Makes a new object of a class; raises EOleSysError when it cannot.
using TOleClassFactory = std::function<std::shared_ptr<IDispatch>()>;

// Makes the class known by its programmatic name (letter case ignored);
// implementations register theirs from a namespace-scope registration
// object.
void RegisterOleClass(const String& AProgID, TOleClassFactory AFactory);

// A new object of the class named AClassName. Raises EOleSysError "Invalid
// class string" (CO_E_CLASSSTRING) for an unknown name, and the class's own
// EOleSysError when it cannot be made.
OleVariant CreateOleObject(const String& AClassName);

}  // namespace qzv::win
