/*
 * Converts a variant's value to text, integers, doubles and Booleans, compares two variants and
 * names their types. The conversions branch on which alternative is held and end in a type-cast
 * error for what they cannot turn, Null above all. Text goes through the TryStr helpers, and a
 * double becomes an integer only through one rounding step that also checks the range. The
 * comparison and the VarToStr functions are built on these conversions, so changing a conversion
 * changes them too.
 */
#include "platform/rtl/Variants.h"

#include <cmath>

#include "platform/rtl/SysUtils.h"

namespace qzv {

//--- Helpers -------------------------------------------------------------------

namespace {

// Rounds half to even, as the platform's Round; false when out of range.
bool RoundToInt64(double AValue, int64_t& AResult) {
    // NaN and the infinities have no integer value, and casting them would be undefined.
    if (!std::isfinite(AValue)) return false;
    // Under the default rounding mode ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4.
    const double R = std::nearbyint(AValue);
    // 2^63 itself is out of range; everything below converts exactly.
    if (R < -9223372036854775808.0 || R >= 9223372036854775808.0) return false;
    AResult = static_cast<int64_t>(R);
    return true;
}

// Accepts the two words or a number, where 0 is False and any other number True. AValue is left as
// it was when the text is neither.
bool TryTextToBool(const String& S, bool& AValue) {
    if (SameText(S, "True")) {
        AValue = true;
        return true;
    }
    if (SameText(S, "False")) {
        AValue = false;
        return true;
    }
    double D;
    if (TryStrToFloat(S, D)) {
        AValue = D != 0;
        return true;
    }
    return false;
}

}  // namespace

//--- Variant ---------------------------------------------------------------------

Variant Variant::NullValue() {
    Variant V;
    V.FValue = TNull{};
    return V;
}

TVarType Variant::VarType() const {
    // Indexed by the position of the held alternative, so the order must match both the
    // std::variant's list and the enum KEmpty to KString: index 4, an int64_t, gives varInt64.
    static constexpr TVarType KTypes[] = {varEmpty, varNull, varBoolean, varInteger, varInt64, varDouble, varUString};
    return KTypes[FValue.index()];
}

void Variant::CastError(TVarType ATo) const {
    throw EVariantTypeCastError(Format(SVarTypeCastError, {VarTypeAsText(VarType()), VarTypeAsText(ATo)}));
}

String Variant::AsString() const {
    switch (FValue.index()) {
        case KEmpty: return String();
        case KBool: return BoolToStr(std::get<bool>(FValue), true);
        case KInt32: return IntToStr(std::get<int32_t>(FValue));
        case KInt64: return IntToStr(std::get<int64_t>(FValue));
        case KDouble: return FloatToStr(std::get<double>(FValue));
        case KString: return std::get<String>(FValue);
        // Only Null gets here, and CastError does not return, so no value is needed after the
        // switch.
        default: CastError(varUString);
    }
}

int64_t Variant::AsInt64() const {
    int64_t R = 0;
    switch (FValue.index()) {
        case KEmpty: return 0;
        // True counts as -1 here and in AsDouble, which is why operator== compares Booleans
        // through AsBoolean instead.
        case KBool: return std::get<bool>(FValue) ? -1 : 0;
        case KInt32: return std::get<int32_t>(FValue);
        case KInt64: return std::get<int64_t>(FValue);
        case KDouble:
            if (!RoundToInt64(std::get<double>(FValue), R)) throw EVariantOverflowError(SVarOverflow);
            return R;
        case KString: {
            const String& S = std::get<String>(FValue);
            // Integer text is parsed exactly first, since a detour through a double would lose
            // digits beyond 2^53. Only text that fails here is read as a float and rounded.
            if (TryStrToInt64(S, R)) return R;
            double D;
            if (!TryStrToFloat(S, D)) CastError(varInt64);
            if (!RoundToInt64(D, R)) throw EVariantOverflowError(SVarOverflow);
            return R;
        }
        default: CastError(varInt64);
    }
}

// The checks ahead of AsInt64 make a cast error name Integer as its target, where AsInt64 would
// name Int64.
int32_t Variant::AsInteger() const {
    if (FValue.index() == KNull) CastError(varInteger);
    if (FValue.index() == KString) {
        int32_t R;
        if (TryStrToInt(std::get<String>(FValue), R)) return R;
        double D;
        if (!TryStrToFloat(std::get<String>(FValue), D)) CastError(varInteger);
    }
    const int64_t R = AsInt64();
    // The text "3000000000" fails TryStrToInt, passes as a float, comes back from AsInt64 whole
    // and raises here instead of wrapping.
    if (R < INT32_MIN || R > INT32_MAX) throw EVariantOverflowError(SVarOverflow);
    return static_cast<int32_t>(R);
}

double Variant::AsDouble() const {
    switch (FValue.index()) {
        case KEmpty: return 0;
        case KBool: return std::get<bool>(FValue) ? -1 : 0;
        case KInt32: return std::get<int32_t>(FValue);
        case KInt64: return static_cast<double>(std::get<int64_t>(FValue));
        case KDouble: return std::get<double>(FValue);
        case KString: {
            double D;
            if (!TryStrToFloat(std::get<String>(FValue), D)) CastError(varDouble);
            return D;
        }
        default: CastError(varDouble);
    }
}

bool Variant::AsBoolean() const {
    switch (FValue.index()) {
        case KEmpty: return false;
        case KBool: return std::get<bool>(FValue);
        case KInt32: return std::get<int32_t>(FValue) != 0;
        case KInt64: return std::get<int64_t>(FValue) != 0;
        case KDouble: return std::get<double>(FValue) != 0;
        case KString: {
            bool B;
            if (!TryTextToBool(std::get<String>(FValue), B)) CastError(varBoolean);
            return B;
        }
        default: CastError(varBoolean);
    }
}

bool operator==(const Variant& A, const Variant& B) {
    using V = Variant;
    const size_t KA = A.FValue.index(), KB = B.FValue.index();
    // Null is settled before any conversion could raise for it. Null against Empty is False.
    if (KA == V::KNull || KB == V::KNull) return KA == KB;
    if (KA == V::KEmpty || KB == V::KEmpty) {
        // O is the side that is not Empty, or an Empty one when both are.
        const Variant& O = KA == V::KEmpty ? B : A;
        switch (O.FValue.index()) {
            case V::KEmpty: return true;
            case V::KString: return std::get<String>(O.FValue).empty();
            case V::KBool: return !std::get<bool>(O.FValue);
            default: return O.AsDouble() == 0;
        }
    }
    if (KA == V::KString && KB == V::KString) return std::get<String>(A.FValue) == std::get<String>(B.FValue);
    // Compared as truth values, so True equals 5 as well as -1.
    if (KA == V::KBool || KB == V::KBool) return A.AsBoolean() == B.AsBoolean();
    const bool LIntegral = (KA == V::KInt32 || KA == V::KInt64) && (KB == V::KInt32 || KB == V::KInt64);
    // Integers are compared as integers because as doubles 2^53 and 2^53 + 1 would come out equal.
    if (LIntegral) return A.AsInt64() == B.AsInt64();
    return A.AsDouble() == B.AsDouble();
}

//--- Free functions --------------------------------------------------------------

bool VarIsStr(const Variant& V) { return V.VarType() == varUString; }

bool VarIsNumeric(const Variant& V) {
    const TVarType T = V.VarType();
    return T == varInteger || T == varInt64 || T == varDouble;
}

String VarToStr(const Variant& V) { return V.IsNull() ? String() : V.AsString(); }

String VarToStr(Variant&& V) {
    // The caller's variant still holds a text afterwards, but a moved-from one.
    if (String* LText = V.StringPtr()) return std::move(*LText);
    return VarToStr(static_cast<const Variant&>(V));
}

String VarToStrDef(const Variant& V, const String& ADefault) { return V.IsNull() ? ADefault : V.AsString(); }

String VarTypeAsText(TVarType AType) {
    switch (AType) {
        case varEmpty: return "Empty";
        case varNull: return "Null";
        case varInteger: return "Integer";
        case varDouble: return "Double";
        case varBoolean: return "Boolean";
        case varInt64: return "Int64";
        case varUString: return "UnicodeString";
        default: return Format("$%.4x", {static_cast<unsigned>(AType)});
    }
}

}  // namespace qzv
