/*
 * Registers an OLE class whose Speak turns text into 16-bit samples with espeak-ng and plays them
 * before it returns. Creating an object starts the engine shared by the whole process, or checks
 * its data again if it already runs. Speak repeats that check, lets the engine's callback fill a
 * vector and hands the vector to the sound output. The callback reaches that vector through a
 * global pointer without a lock, so creation and Speak both insist on the main thread. The wanted
 * data folder has a lock of its own and may be set from another thread.
 */
#include "platform/win/SpVoice.h"

#include <espeak-ng/espeak_ng.h>

#include <mutex>
#include <vector>

#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"
#include "platform/win/AudioDevices.h"
#include "platform/win/ComObj.h"

namespace qzv::win {

namespace {

// The engine's samples of the text being synthesised.
std::vector<int16_t>* GSamples = nullptr;

// The engine calls this with one chunk after another while a text is synthesised, and with a null
// AWave at the end. Chunks are therefore appended: 1000 samples and then 500 leave 1500. A result
// other than 0 would stop the synthesis.
int CollectSamples(short* AWave, int ACount, espeak_EVENT*) {
    if (AWave && ACount > 0 && GSamples) GSamples->insert(GSamples->end(), AWave, AWave + ACount);
    return 0;  // go on
}

String StatusText(espeak_ng_STATUS AStatus) {
    char LText[256] = {};
    espeak_ng_GetStatusCodeMessage(AStatus, LText, sizeof(LText));
    return LText;
}

void CheckMainThread() {
    if (!IsMainThread()) throw EOleSysError(SOleWrongThread, RPC_E_WRONG_THREAD);
}

// espeak-ng keeps one engine per process and is not safe across threads;
// every use below runs on the main thread.
class TSpeechEngine {
public:
    ~TSpeechEngine() {
        if (FReady) espeak_ng_Terminate();
    }

    void SetDataPath(const String& APath) {
        std::lock_guard<std::mutex> LGuard(FPathLock);
        FWantedPath = APath;
    }

    // Starts the engine once: espeak-ng neither starts again after it has
    // ended nor ends cleanly after a second start. Later objects only find
    // the data still in place.
    void Start() {
        // The path is copied so that the lock is not held during the file checks and the engine's
        // start.
        String LPath;
        {
            std::lock_guard<std::mutex> LGuard(FPathLock);
            LPath = FWantedPath;
        }
        if (FReady) {
            // With no folder set, the one recorded at the first start is checked. A folder set
            // after that start is checked too, but the running engine does not move to it.
            const String LData = LPath.empty() ? FDataPath : LPath;
            if (!HasEngineData(LData)) throw NoData(Format("no data in \"%s\"", {LData}));
            return;
        }
        if (!LPath.empty() && !HasEngineData(LPath)) throw NoData(Format("no data in \"%s\"", {LPath}));
        // This must come before espeak_ng_Initialize, which loads the data from the path chosen
        // here; null selects the library's default.
        espeak_ng_InitializePath(LPath.empty() ? nullptr : LPath.c_str());
        espeak_ng_ERROR_CONTEXT LContext = nullptr;
        espeak_ng_STATUS LStatus = espeak_ng_Initialize(&LContext);
        if (LContext) espeak_ng_ClearErrorContext(&LContext);
        // In synchronous mode espeak_ng_Synthesize returns after the callback has had all the
        // samples, which is what lets Synthesize collect them in a local vector.
        if (LStatus == ENS_OK) LStatus = espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr);
        if (LStatus != ENS_OK) throw NoData(StatusText(LStatus));
        espeak_SetSynthCallback(CollectSamples);
        const char* LDataPath = nullptr;
        espeak_Info(&LDataPath);
        FDataPath = LDataPath ? LDataPath : "";
        FRate = static_cast<uint32_t>(espeak_ng_GetSampleRate());
        // Set last: if a step above throws, the next Start runs the whole sequence again and the
        // destructor does not call espeak_ng_Terminate.
        FReady = true;
    }

    std::vector<int16_t> Synthesize(const String& AText) {
        std::vector<int16_t> LSamples;
        GSamples = &LSamples;
        // Plain UTF-8 only: no markup flag, so nothing in the text steers the
        // engine.
        const espeak_ng_STATUS LStatus = espeak_ng_Synthesize(AText.c_str(), AText.size() + 1, 0, POS_CHARACTER, 0,
                                                              espeakCHARS_UTF8, nullptr, nullptr);
        // Cleared before the throw and the return, since the vector it points to belongs to this
        // call.
        GSamples = nullptr;
        if (LStatus != ENS_OK) {
            throw EOleSysError(Format("The text cannot be spoken: %s", {StatusText(LStatus)}), E_FAIL);
        }
        return LSamples;
    }

    uint32_t Rate() const { return FRate; }

private:
    // What the engine loads when it starts.
    static bool HasEngineData(const String& APath) {
        const String LFolder = IncludeTrailingPathDelimiter(APath);
        for (const char* F : {"phontab", "phonindex", "phondata", "intonations"}) {
            if (!FileExists(LFolder + F)) return false;
        }
        return true;
    }

    // Gives a missing folder and a failed engine start the same error code, so a caller handles
    // both as a class that is not registered.
    static EOleSysError NoData(const String& AReason) {
        return EOleSysError(Format("%s: the speech engine cannot start (%s)", {SOleClassNotRegistered, AReason}),
                            REGDB_E_CLASSNOTREG);
    }

    std::mutex FPathLock;
    String FWantedPath;
    String FDataPath;
    bool FReady = false;
    uint32_t FRate = 0;
};

TSpeechEngine& Engine() {
    static TSpeechEngine LEngine;
    return LEngine;
}

class TSpVoice : public IDispatch {
public:
    Variant Invoke(const String& AName, const std::vector<Variant>& AArgs) override {
        CheckMainThread();
        if (!SameText(AName, "Speak")) throw EOleError(Format(SOleNoMethod, {AName}));
        if (AArgs.size() != 1) throw EOleSysError(SOleBadParamCount, DISP_E_BADPARAMCOUNT);
        TSpeechEngine& E = Engine();
        E.Start();
        std::vector<int16_t> LSamples = E.Synthesize(VarToStr(AArgs[0]));
        // An empty text may yield no samples; playback is then skipped and the call still
        // succeeds.
        if (!LSamples.empty() && PlayAndWait(MakePcmSource(std::move(LSamples), E.Rate())) == prFailed) {
            throw EOleSysError("The speech cannot be played: the sound output failed", E_FAIL);
        }
        return Variant(1);  // the number of the spoken stream
    }
};

// The global object registers the class during static initialisation; the lambda runs later, at
// each creation. Starting the engine there makes creation fail when the data is missing, before
// the caller has an object.
struct TSpVoiceRegistration {
    TSpVoiceRegistration() {
        RegisterOleClass(KSpVoiceProgID, []() -> std::shared_ptr<IDispatch> {
            CheckMainThread();
            Engine().Start();
            return std::make_shared<TSpVoice>();
        });
    }
} GSpVoiceRegistration;

}  // namespace

void SetSpeechEngineDataPath(const String& APath) { Engine().SetDataPath(APath); }

}  // namespace qzv::win
