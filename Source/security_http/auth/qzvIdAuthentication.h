// HTTP authentication: the abstract scheme with its step model, the
// process-wide registry that maps a challenge's scheme name to the class
// that answers it, and the Basic scheme (RFC 7617).
#pragma once

#include <cstdint>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "foundation/text/qzvIdHeaderList.h"
#include "platform/rtl/Classes.h"

namespace qzv {

// The result of one step of a scheme.
enum TIdAuthWhatsNext : uint8_t {
    wnAskTheProgram,  // credentials are missing: the caller may ask the application
    wnDoRequest,      // send the request again with the value of Authentication
    wnFail            // give up
};

class TIdAuthentication;

// A class reference to a scheme class: its name and a factory.
class TIdAuthenticationClass {
public:
    TIdAuthenticationClass() = default;

    template <class T>
    static TIdAuthenticationClass Of() {
        static_assert(std::is_base_of_v<TIdAuthentication, T>, "an authentication scheme class");
        TIdAuthenticationClass L;
        L.FType = &typeid(T);
        L.FCreate = []() -> TIdAuthentication* { return new T(); };
        return L;
    }

    bool Assigned() const { return FType != nullptr; }
    explicit operator bool() const { return Assigned(); }
    String ClassName() const { return FType ? ClassNameOf(*FType) : String(); }
    // A new instance the caller owns; nullptr for an unassigned reference.
    TIdAuthentication* Create() const { return FCreate ? FCreate() : nullptr; }
    friend bool operator==(const TIdAuthenticationClass& A, const TIdAuthenticationClass& B) {
        return A.FType == B.FType || (A.FType && B.FType && *A.FType == *B.FType);
    }

private:
    const std::type_info* FType = nullptr;
    TIdAuthentication* (*FCreate)() = nullptr;
};

// One scheme's side of one exchange. The HTTP client creates it on the
// first 401 (or 407), sets Username and Password, assigns the reply's
// challenge lines to AuthParams and calls Next until it gives wnDoRequest or
// wnFail; before each send it calls SetRequest and sends Authentication.
// When CurrentStep equals Steps the exchange is finished.
class TIdAuthentication : public TPersistent {
public:
    TIdAuthentication();
    ~TIdAuthentication() override = default;

    TIdAuthWhatsNext Next() { return DecideNext(); }

    // The challenge lines (the values of every WWW-Authenticate or
    // Proxy-Authenticate header of the reply), each beginning with its
    // scheme name. Setting copies the lines.
    TIdHeaderList& AuthParams() { return FAuthParams; }
    const TIdHeaderList& AuthParams() const { return FAuthParams; }
    void SetAuthParams(const TStrings& AValue);
    // The scheme's parameters as header lines: "Username", "Password", and
    // the last header value the client produced under "Authorization".
    TIdHeaderList& Params() { return FParams; }
    const TIdHeaderList& Params() const { return FParams; }

    // Kept exactly as given (blanks at either end included); an empty value
    // removes the line.
    String Username() const;
    virtual void SetUsername(const String& AValue);
    String Password() const;
    virtual void SetPassword(const String& AValue);

    // The number of request exchanges the scheme needs; 0 in the base.
    virtual int32_t Steps() const { return 0; }
    int32_t CurrentStep() const { return FCurrentStep; }

    // Starts the exchange over.
    virtual void Reset() { FCurrentStep = 0; }
    // The method and request URI of the request about to be sent; nothing
    // in the base.
    virtual void SetRequest(const String& AMethod, const String& AUri);
    // The complete header value to send, beginning with the scheme name and
    // a space.
    virtual String Authentication() = 0;
    // Whether the scheme needs the connection kept open between its steps.
    virtual bool KeepAlive() const { return false; }

protected:
    // Reads AuthParams and the credentials and decides the next step.
    virtual TIdAuthWhatsNext DecideNext() = 0;
    // The first challenge line that begins with AScheme (case ignored; a
    // plain prefix test); "" when none does.
    String ChallengeLineFor(const String& AScheme) const;
    // That line without its first word (the scheme name and the blank after
    // it); "" when there is no such line or nothing follows the name.
    String ChallengeTextFor(const String& AScheme) const;

    int32_t FCurrentStep = 0;
    TIdHeaderList FParams{QuoteHTTP};
    TIdHeaderList FAuthParams{QuoteHTTP};
    // The character set credentials are encoded in; empty until a challenge
    // names one.
    String FCharset;

private:
    String ParamText(const char* AName) const;
    void SetParamText(const char* AName, const String& AValue);
};

class TIdBasicAuthentication : public TIdAuthentication {
public:
    TIdBasicAuthentication() = default;

    int32_t Steps() const override { return 1; }
    // "Basic " and the Base64 of Username ":" Password in the encoding of
    // the challenge's charset; before any challenge one byte per character.
    String Authentication() override;

    const String& Realm() const { return FRealm; }
    void SetRealm(const String& AValue) { FRealm = AValue; }

protected:
    // Reads realm and charset from the "Basic" challenge (charset, else
    // accept-charset, encoding or enc, else ISO-8859-1); wnDoRequest with a
    // user name, wnAskTheProgram without. The step counter never moves.
    TIdAuthWhatsNext DecideNext() override;

private:
    String FRealm;
};

//--- Challenge parameters ----------------------------------------------------

// Takes a quoted string off the front of VText, which begins with a double
// quote: the value runs to the first unescaped quote (or the end), each
// backslash is dropped and the character after it kept. VText keeps what
// follows the closing quote.
String TakeQuotedValue(String& VText);
// Appends the name=value pairs of a challenge's parameter text (the line
// without its scheme word) to VParams: names trimmed, quoted values
// unescaped, unquoted values trimmed, pairs separated by ",". A name without
// "=" gets an empty value.
void ParseAuthParams(const String& AText, TStrings& VParams);

//--- Registry ----------------------------------------------------------------

// A name registered again keeps its place and takes the new class; a new
// name is appended. Names are compared without regard to case.
void RegisterAuthScheme(const String& AName, const TIdAuthenticationClass& AClass);
// Removes the name wherever it stands; nothing when it is not there.
void UnregisterAuthScheme(const String& AName);
// The class registered under the name; unassigned when none.
TIdAuthenticationClass FindAuthScheme(const String& AName);
// The registered names in registry order.
std::vector<String> RegisteredAuthSchemes();

// The places of the scheme units in the start-up order. Static start-up
// objects of different files run in no fixed order, so each unit registers
// with its rank and the registry keeps the order of the ranks: a name taken
// over by a later unit ("NTLM" through SSPI) keeps the class of the later
// one whichever runs first.
inline constexpr int32_t AuthStartUpRankBasic = 10;
inline constexpr int32_t AuthStartUpRankNTLM = 20;
inline constexpr int32_t AuthStartUpRankSSPI = 30;
inline constexpr int32_t AuthStartUpRankDigest = 40;

// RegisterAuthScheme for a unit's start-up: the pair goes before the first
// one of a later rank, and a name held by a later rank keeps its class.
void RegisterAuthSchemeAtStartUp(const String& AName, const TIdAuthenticationClass& AClass, int32_t ARank);

}  // namespace qzv
