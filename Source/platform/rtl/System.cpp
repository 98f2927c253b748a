/*
 * Carries out the freeing sequence of objects, derives readable class names from run-time type
 * information, raises the assertion and abort exceptions, and answers process-wide queries. Both
 * ClassName methods go through ClassNameOf with the dynamic type, so a derived class reports its
 * own name without an override.
 */
#include "platform/rtl/System.h"

#include <cxxabi.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

namespace qzv {

void TObject::Free() {
    if (FreeDeferred()) return;
    MarkDestroying();
    BeforeDestruction();
    // The virtual destructor runs from the most derived class down; no member may be touched after
    // this.
    delete this;
}

String TObject::ClassName() const { return ClassNameOf(typeid(*this)); }

String ClassNameOf(const std::type_info& AInfo) {
    int LStatus = 0;
    // The demangler allocates the buffer with malloc, hence the free below; on failure the mangled
    // name is used.
    char* LName = abi::__cxa_demangle(AInfo.name(), nullptr, nullptr, &LStatus);
    String LResult = (LStatus == 0 && LName) ? String(LName) : String(AInfo.name());
    std::free(LName);
    // Drop template arguments' namespaces as well as the outer ones: keep
    // what follows the last "::" that is not inside angle brackets.
    int LDepth = 0;
    size_t LStart = 0;
    // For "a::B<c::D>" LStart becomes 3 and the "::" at depth 1 is skipped, giving "B<c::D>".
    for (size_t I = 0; I < LResult.size(); ++I) {
        char C = LResult[I];
        if (C == '<') ++LDepth;
        else if (C == '>') --LDepth;
        else if (LDepth == 0 && C == ':' && I + 1 < LResult.size() && LResult[I + 1] == ':') {
            LStart = I + 2;
            ++I;
        }
    }
    return LResult.substr(LStart);
}

Exception::Exception(const String& AMsg) : FMessage(AMsg) {}
Exception::~Exception() = default;

String Exception::ClassName() const { return ClassNameOf(typeid(*this)); }

void AssertionFailure(const char* AFile, int ALine) {
    const char* LBase = std::strrchr(AFile, '/');
    LBase = LBase ? LBase + 1 : AFile;
    throw EAssertionFailed(String("Assertion failure (") + LBase + ", line " + std::to_string(ALine) + ")");
}

void Abort() { throw EAbort("Operation aborted"); }

namespace {
std::atomic<uint32_t> GSystemAnsiCodePage{1252};
}

uint32_t SystemAnsiCodePage() { return GSystemAnsiCodePage.load(std::memory_order_relaxed); }
void SetSystemAnsiCodePage(uint32_t ACodePage) {
    // Relaxed order suffices because the value publishes no other data.
    GSystemAnsiCodePage.store(ACodePage, std::memory_order_relaxed);
}

bool IsLibrary() {
#ifdef QZV_IS_LIBRARY
    return true;
#else
    return false;
#endif
}

int32_t CPUCount() {
    // The processors of the process's affinity mask, as the platform counts
    // those of its process.
    cpu_set_t LSet;
    CPU_ZERO(&LSet);
    // Fails when the kernel's mask is larger than cpu_set_t; the result is then 1.
    if (sched_getaffinity(0, sizeof(LSet), &LSet) == 0) {
        const int LCount = CPU_COUNT(&LSet);
        if (LCount > 0) return LCount;
    }
    return 1;
}

}  // namespace qzv
