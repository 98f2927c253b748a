// The registry of built-in response files: classes that each serve one file
// by name (the client scripts, the test page), registered at start-up and
// looked up by the server for a requested file name or a comma list of
// names.
#pragma once

#include <functional>
#include <type_traits>
#include <typeinfo>

#include "platform/rtl/System.h"

namespace qzv {

// One built-in response file.
class TqzvWSHTTPResponse_Base : public TObject {
public:
    // The file's text.
    virtual String GetResponse() = 0;
    // The name the file is served under; "" in the base.
    static String GetFileName() { return String(); }
};

// A class reference of a response class: its file name without an instance,
// and new instances.
class TqzvWSHTTPResponse_BaseClass {
public:
    template <class T>
    static TqzvWSHTTPResponse_BaseClass Of() {
        static_assert(std::is_base_of_v<TqzvWSHTTPResponse_Base, T>, "a response class");
        TqzvWSHTTPResponse_BaseClass L;
        L.FType = &typeid(T);
        L.FGetFileName = &T::GetFileName;
        L.FCreate = [] { return static_cast<TqzvWSHTTPResponse_Base*>(new T()); };
        return L;
    }

    String ClassName() const { return FType ? ClassNameOf(*FType) : String(); }
    String GetFileName() const { return FGetFileName ? FGetFileName() : String(); }
    // A new instance the caller frees.
    TqzvWSHTTPResponse_Base* Create() const { return FCreate(); }

private:
    const std::type_info* FType = nullptr;
    String (*FGetFileName)() = nullptr;
    std::function<TqzvWSHTTPResponse_Base*()> FCreate;
};

// The front of the registry, made and freed per request.
class TqzvWSHTTPResponse : public TObject {
public:
    // Appends a class to the registry (a class registered twice stands
    // twice). Called at start-up: the registry is read without a lock.
    static void RegisterFileName(const TqzvWSHTTPResponse_BaseClass& AClass);

    // AFileName is one name or several joined by commas (only the comma
    // splits: blanks stay part of a name). For each name in order, the
    // first registered class whose file name equals it without regard to
    // ASCII case adds its text followed by CR LF; names no class claims add
    // nothing. "" when none is known. What a class raises (a missing
    // resource) goes to the caller.
    String GetResponseMessage(const String& AFileName);
};

}  // namespace qzv
