// Core of the run-time layer: text and byte types, the object root, ownership
// helpers, sets, the exception root and the exception classes the library
// raises or catches.
#pragma once

#include <bitset>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qzv {

// Text is UTF-8; UTF16String holds UTF-16 code units where a result is defined
// per unit.
using String = std::string;
using UTF16String = std::u16string;
using TBytes = std::vector<uint8_t>;
using TDateTime = double;  // days since 1899-12-30, time as the fraction
using TThreadID = uint64_t;

inline constexpr const char* sLineBreak = "\r\n";
inline constexpr char PathDelim = '/';
inline constexpr char DriveDelim = '\0';

//--- Object root -------------------------------------------------------------

class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
    virtual ~TObject() = default;

    // Runs while the whole object still exists; the teardown that needs
    // virtual steps goes here.
    virtual void BeforeDestruction() {}

    // MarkDestroying, BeforeDestruction, then delete, unless FreeDeferred
    // keeps the object for later. Safe only on heap objects.
    void Free();

    // The class name as written in the source, without namespaces.
    virtual String ClassName() const;

protected:
    // Runs first in Free(), before any override of BeforeDestruction, so that
    // every teardown step already sees the object as being destroyed
    // (components set their destroying state here).
    virtual void MarkDestroying() {}
    // Asked first in Free(): True when the object stays alive for now and
    // frees itself later (objects whose counted references defer freeing).
    virtual bool FreeDeferred() { return false; }
};

// Free on a null pointer does nothing.
inline void Free(TObject* AObject) {
    if (AObject) AObject->Free();
}

// Clears the reference first, then frees.
template <class T>
void FreeAndNil(T*& AObject) {
    T* LTemp = AObject;
    AObject = nullptr;
    Free(LTemp);
}

struct TFreeDeleter {
    void operator()(TObject* AObject) const { Free(AObject); }
};

// Holds an object without an owner; frees it through Free().
template <class T>
using TOwned = std::unique_ptr<T, TFreeDeleter>;

template <class T, class... A>
TOwned<T> MakeOwned(A&&... AArgs) {
    return TOwned<T>(new T(std::forward<A>(AArgs)...));
}

// Demangled class name of a type_info, namespaces removed.
String ClassNameOf(const std::type_info& AInfo);

//--- Scope guards --------------------------------------------------------------

// Runs AStep when the scope ends, also on the way out of an exception (a
// failure of the step then is swallowed: the first one is reported).
template <class F>
class TScopeExit {
public:
    explicit TScopeExit(F AStep) : FStep(std::move(AStep)) {}
    TScopeExit(const TScopeExit&) = delete;
    TScopeExit& operator=(const TScopeExit&) = delete;
    ~TScopeExit() noexcept(false) {
        if (std::uncaught_exceptions() > FExceptions) {
            try {
                FStep();
            } catch (...) {
            }
        } else {
            FStep();
        }
    }

private:
    F FStep;
    int FExceptions = std::uncaught_exceptions();
};

//--- Sets ----------------------------------------------------------------------

// A set over an enumeration whose values lie in 0..255.
template <class E>
class TSet {
    static_assert(std::is_enum_v<E>, "TSet needs an enumeration");

public:
    constexpr TSet() = default;
    TSet(std::initializer_list<E> AValues) {
        for (E V : AValues) Include(V);
    }

    TSet& Include(E AValue) {
        FBits.set(Index(AValue));
        return *this;
    }
    TSet& Exclude(E AValue) {
        FBits.reset(Index(AValue));
        return *this;
    }
    bool Contains(E AValue) const { return FBits.test(Index(AValue)); }
    bool Empty() const { return FBits.none(); }
    size_t Count() const { return FBits.count(); }

    friend TSet operator+(TSet A, const TSet& B) {
        A.FBits |= B.FBits;
        return A;
    }
    friend TSet operator-(TSet A, const TSet& B) {
        A.FBits &= ~B.FBits;
        return A;
    }
    friend TSet operator*(TSet A, const TSet& B) {
        A.FBits &= B.FBits;
        return A;
    }
    friend TSet operator+(TSet A, E B) { return A.Include(B); }
    friend TSet operator-(TSet A, E B) { return A.Exclude(B); }
    friend bool operator==(const TSet& A, const TSet& B) { return A.FBits == B.FBits; }
    friend bool operator!=(const TSet& A, const TSet& B) { return A.FBits != B.FBits; }
    // A <= B: every member of A is in B.
    friend bool operator<=(const TSet& A, const TSet& B) { return (A.FBits & ~B.FBits).none(); }

private:
    static size_t Index(E AValue) {
        return static_cast<size_t>(static_cast<std::underlying_type_t<E>>(AValue)) & 0xFF;
    }
    std::bitset<256> FBits;
};

//--- Exceptions --------------------------------------------------------------

class Exception : public std::exception {
public:
    Exception() = default;
    explicit Exception(const String& AMsg);
    ~Exception() override;

    const String& Message() const { return FMessage; }
    void SetMessage(const String& AMsg) { FMessage = AMsg; }
    const char* what() const noexcept override { return FMessage.c_str(); }

    virtual String ClassName() const;

    // The exception being handled when this one was raised through
    // RaiseChainedException (empty otherwise).
    std::exception_ptr InnerException() const { return FInnerException; }
    void SetInnerException(std::exception_ptr AInner) { FInnerException = std::move(AInner); }

    [[noreturn]] static void Toss(const String& AMsg) { throw Exception(AMsg); }

private:
    String FMessage;
    std::exception_ptr FInnerException;
};

// Declares an exception class with the constructors of its base and a Toss
// that raises the class itself.
#define QZV_DECLARE_EXCEPTION(Name, Base)                                   \
    class Name : public Base {                                              \
    public:                                                                 \
        Name() : Base(::qzv::String()) {}                                   \
        explicit Name(const ::qzv::String& AMsg) : Base(AMsg) {}            \
        explicit Name(const char* AMsg) : Base(::qzv::String(AMsg)) {}      \
        [[noreturn]] static void Toss(const ::qzv::String& AMsg) { throw Name(AMsg); } \
    }

// Declares an exception class whose default message is fixed.
#define QZV_DECLARE_EXCEPTION_MSG(Name, Base, DefaultMsg)                   \
    class Name : public Base {                                              \
    public:                                                                 \
        Name() : Base(::qzv::String(DefaultMsg)) {}                         \
        explicit Name(const ::qzv::String& AMsg) : Base(AMsg) {}            \
        explicit Name(const char* AMsg) : Base(::qzv::String(AMsg)) {}      \
        [[noreturn]] static void Toss(const ::qzv::String& AMsg) { throw Name(AMsg); } \
    }

QZV_DECLARE_EXCEPTION(EAbort, Exception);                 // silent abort
QZV_DECLARE_EXCEPTION(EAssertionFailed, Exception);
QZV_DECLARE_EXCEPTION(EConvertError, Exception);
QZV_DECLARE_EXCEPTION(EListError, Exception);
QZV_DECLARE_EXCEPTION(EStringListError, EListError);
QZV_DECLARE_EXCEPTION(EArgumentException, Exception);
QZV_DECLARE_EXCEPTION(EArgumentOutOfRangeException, EArgumentException);
QZV_DECLARE_EXCEPTION(EArgumentNilException, EArgumentException);
QZV_DECLARE_EXCEPTION(EIntfCastError, Exception);
QZV_DECLARE_EXCEPTION(EInvalidCast, Exception);
QZV_DECLARE_EXCEPTION(EInvalidOperation, Exception);
QZV_DECLARE_EXCEPTION(EInvalidPointer, Exception);
QZV_DECLARE_EXCEPTION(ENotSupportedException, Exception);
QZV_DECLARE_EXCEPTION(ENotImplemented, Exception);
QZV_DECLARE_EXCEPTION(EOutOfMemory, Exception);
QZV_DECLARE_EXCEPTION(EStreamError, Exception);
QZV_DECLARE_EXCEPTION(EFileStreamError, EStreamError);
QZV_DECLARE_EXCEPTION(EFCreateError, EFileStreamError);
QZV_DECLARE_EXCEPTION(EFOpenError, EFileStreamError);
QZV_DECLARE_EXCEPTION(EReadError, EStreamError);
QZV_DECLARE_EXCEPTION(EWriteError, EStreamError);
QZV_DECLARE_EXCEPTION(EInOutError, Exception);
QZV_DECLARE_EXCEPTION(EThread, Exception);
QZV_DECLARE_EXCEPTION(EVariantError, Exception);
QZV_DECLARE_EXCEPTION(EEncodingError, Exception);
QZV_DECLARE_EXCEPTION(EIniFileException, Exception);

// Operating-system error with its code and the system text.
class EOSError : public Exception {
public:
    explicit EOSError(const String& AMsg, uint32_t AErrorCode = 0)
        : Exception(AMsg), FErrorCode(AErrorCode) {}
    uint32_t ErrorCode() const { return FErrorCode; }
    [[noreturn]] static void Toss(const String& AMsg) { throw EOSError(AMsg); }

private:
    uint32_t FErrorCode;
};

// Raises the assertion failure "Assertion failure (file, line N)".
[[noreturn]] void AssertionFailure(const char* AFile, int ALine);

#define QZV_ASSERT(Cond)                                                    \
    do {                                                                    \
        if (!(Cond)) ::qzv::AssertionFailure(__FILE__, __LINE__);           \
    } while (0)

// Raises EAbort with the text "Operation aborted".
[[noreturn]] void Abort();

// Turn one warning of GCC off over the code between them, for a false
// positive GCC raises inside its own library's headers once they are
// inlined at -O3; each use says why. Other compilers see nothing.
#if defined(__GNUC__) && !defined(__clang__)
#define QZV_PRAGMA(Text) _Pragma(#Text)
#define QZV_GCC_WARNING_OFF(Warning) QZV_PRAGMA(GCC diagnostic push) QZV_PRAGMA(GCC diagnostic ignored Warning)
#define QZV_GCC_WARNING_ON QZV_PRAGMA(GCC diagnostic pop)
#else
#define QZV_GCC_WARNING_OFF(Warning)
#define QZV_GCC_WARNING_ON
#endif

//--- Run-time settings ---------------------------------------------------------

// The code page that stands for the platform's "system ANSI code page".
// 1252 unless a test or the program sets another.
uint32_t SystemAnsiCodePage();
void SetSystemAnsiCodePage(uint32_t ACodePage);

// True when this build is a loadable library rather than a program; the
// library's own default notify mode depends on it.
bool IsLibrary();

// The number of processors the process may run on (at least 1).
int32_t CPUCount();

}  // namespace qzv
