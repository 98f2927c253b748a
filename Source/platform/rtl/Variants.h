// Variants of the run-time layer: a value that is empty, null, a Boolean, a
// 32- or 64-bit integer, a double or a text, with the platform's conversions.
#pragma once

#include <cstdint>
#include <variant>

#include "platform/rtl/System.h"

namespace qzv {

using TVarType = uint16_t;

// The platform's type codes.
inline constexpr TVarType varEmpty = 0x0000;
inline constexpr TVarType varNull = 0x0001;
inline constexpr TVarType varInteger = 0x0003;
inline constexpr TVarType varDouble = 0x0005;
inline constexpr TVarType varBoolean = 0x000B;
inline constexpr TVarType varInt64 = 0x0014;
inline constexpr TVarType varUString = 0x0102;

inline constexpr const char* SVarTypeCastError = "Could not convert variant of type (%s) into type (%s)";
inline constexpr const char* SVarOverflow = "Variant overflow";

QZV_DECLARE_EXCEPTION(EVariantTypeCastError, EVariantError);
QZV_DECLARE_EXCEPTION(EVariantOverflowError, EVariantError);

// Conversions raise EVariantTypeCastError "Could not convert variant of type
// (<from>) into type (<to>)" (Null into anything, text that is no number),
// and EVariantOverflowError "Variant overflow" for a number out of range.
class Variant {
public:
    Variant() = default;
    Variant(bool AValue) : FValue(AValue) {}
    Variant(int AValue) : FValue(static_cast<int32_t>(AValue)) {}
    Variant(long AValue) : FValue(static_cast<int64_t>(AValue)) {}
    Variant(long long AValue) : FValue(static_cast<int64_t>(AValue)) {}
    Variant(unsigned AValue) : FValue(static_cast<int64_t>(AValue)) {}
    Variant(double AValue) : FValue(AValue) {}
    Variant(const String& AValue) : FValue(AValue) {}
    Variant(String&& AValue) : FValue(std::move(AValue)) {}
    Variant(const char* AValue) : FValue(String(AValue ? AValue : "")) {}

    static Variant NullValue();

    TVarType VarType() const;
    // The text held, without a copy; nullptr when the variant holds none.
    const String* StringPtr() const { return std::get_if<String>(&FValue); }
    String* StringPtr() { return std::get_if<String>(&FValue); }
    bool IsEmpty() const { return FValue.index() == KEmpty; }
    bool IsNull() const { return FValue.index() == KNull; }

    // Empty gives "", a Boolean "True"/"False", integers their decimal
    // text, a double its general float text (15 digits, "E").
    String AsString() const;
    // Empty gives 0, True -1; doubles and numeric text are rounded half to
    // even.
    int32_t AsInteger() const;
    int64_t AsInt64() const;
    double AsDouble() const;
    // Numbers are True when not 0; text "True"/"False" (case ignored) or a
    // number.
    bool AsBoolean() const;

    // Null equals only Null; Empty equals "", 0 and False; numbers compare
    // by value; text against a number converts the text (raising when it is
    // none).
    friend bool operator==(const Variant& A, const Variant& B);
    friend bool operator!=(const Variant& A, const Variant& B) { return !(A == B); }

private:
    struct TNull {
        bool operator==(const TNull&) const { return true; }
    };
    enum : size_t { KEmpty, KNull, KBool, KInt32, KInt64, KDouble, KString };
    [[noreturn]] void CastError(TVarType ATo) const;

    std::variant<std::monostate, TNull, bool, int32_t, int64_t, double, String> FValue;
};

inline Variant Null() { return Variant::NullValue(); }
inline Variant Unassigned() { return Variant(); }

inline TVarType VarType(const Variant& V) { return V.VarType(); }
inline bool VarIsEmpty(const Variant& V) { return V.IsEmpty(); }
inline bool VarIsNull(const Variant& V) { return V.IsNull(); }
bool VarIsStr(const Variant& V);
bool VarIsNumeric(const Variant& V);
// As AsString, with Null giving "".
String VarToStr(const Variant& V);
// The same; the text of a variant about to go is moved out, not copied.
String VarToStr(Variant&& V);
String VarToStrDef(const Variant& V, const String& ADefault);
// "Empty", "Null", "Integer", "Double", "Boolean", "Int64", "UnicodeString".
String VarTypeAsText(TVarType AType);

}  // namespace qzv
