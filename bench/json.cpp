// JSON: reading and writing one document of 1 MiB (nesting, escaped and
// non-ASCII strings, numbers) with the library's model, beside
// nlohmann-json and RapidJSON in the same run, and the ratio to each (ours
// / theirs in bytes per second of the document; above 1 is faster). Goals:
// above 1 against nlohmann-json, at least 0.5 (within 2x) against
// RapidJSON.
//
//   ReadWalk   the text parsed and every value visited: every node reached,
//              every name looked at, every text taken as a string of its
//              own, every number converted to a double, every Boolean read.
//              The peers build their whole model while parsing; ours reads
//              lazily and makes the nodes of a level when the walk asks for
//              them, so this is the figure that compares like with like.
//              The three walks are checked to see the same values.
//   Read       the text parsed, nothing visited: ours only reads (the nodes
//              are made when asked for), the peers build their model. Kept
//              as a line of its own; it is not the same work.
//   Write      a model read once turned into a new text; ours also once
//              every node of the model has been asked for (WriteNodes),
//              when it writes through the node objects. All three write the
//              same ASCII form, non-ASCII as "\u" escapes, since that is what
//              our writer always does; before timing, Python's json module
//              (Debian's /usr/bin/python3) reads the three texts and the
//              original back and checks that they hold the same values.
//
// Each model is freed within the iteration.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <utility>
#include <string>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "RatioLines.h"
#include "foundation/json/qzvJSON.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Variants.h"
#include "support/JwtOracle.h"
#include "support/TempFolder.h"
#include "support/TestPKI.h"

namespace {

using namespace qzv;

// About 1 MiB of reply-like records.
std::string MakeDocument() {
    static const char* const KTexts[] = {
        R"(Hello, how can I help you today?)",
        R"(She said \"hola\" and left \\ quietly.\nNext line\ttabbed.)",
        ("Espa\xC3\xB1ol, fran\xC3\xA7" "ais, ingl\xC3\xA9s: \xE2\x82\xAC 20 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80"),
        R"(Escaped: \u00e9\u00f1 \u20ac \ud83d\ude00 \/path\/to)",
        R"([laughs] a transcript that runs on for a while, long enough to matter for the scan.)",
    };
    std::string LText = R"({"object":"list","model":"bench","data":[)";
    for (int I = 0; LText.size() < 1048576 - 400; ++I) {
        if (I) LText += ',';
        LText += R"({"id":)" + std::to_string(100000 + I * 7);
        LText += R"(,"name":"record )" + std::to_string(I) + '"';
        LText += R"(,"text":")" + std::string(KTexts[I % 5]) + '"';
        LText += R"(,"score":)" + std::to_string((I % 1000) * 0.125 - 61.5);
        LText += R"(,"ratio":)" + std::to_string(I % 97) + "e-3";
        LText += R"(,"active":)" + std::string(I % 3 ? "true" : "false");
        LText += R"(,"tags":["alpha","beta",null,)" + std::to_string(I % 10) + "]";
        LText += R"(,"nested":{"x":)" + std::to_string(I) + R"(,"y":[1.5,-2,{"deep":"value"}]}})";
    }
    LText += R"(],"usage":{"prompt_tokens":12,"completion_tokens":345}})";
    return LText;
}

const std::string& Document() {
    static const std::string LText = MakeDocument();
    return LText;
}

void SetBytes(benchmark::State& AState) {
    AState.SetBytesProcessed(static_cast<int64_t>(AState.iterations()) * static_cast<int64_t>(Document().size()));
}

//--- Reading ---------------------------------------------------------------------------------

void BM_Read_Ours(benchmark::State& AState) {
    const String& LText = Document();
    for (auto _ : AState) {
        TOwned<TqzvJSON> LDocument(new TqzvJSON(nullptr));
        if (!LDocument->Read(LText)) AState.SkipWithError("not read as valid");
        benchmark::DoNotOptimize(LDocument->Count());
    }
    SetBytes(AState);
}

void BM_Read_Nlohmann(benchmark::State& AState) {
    for (auto _ : AState) {
        nlohmann::json LDocument = nlohmann::json::parse(Document());
        benchmark::DoNotOptimize(LDocument.size());
    }
    SetBytes(AState);
}

void BM_Read_RapidJSON(benchmark::State& AState) {
    for (auto _ : AState) {
        rapidjson::Document LDocument;
        LDocument.Parse(Document().c_str(), Document().size());
        if (LDocument.HasParseError()) AState.SkipWithError("parse error");
        benchmark::DoNotOptimize(LDocument.MemberCount());
    }
    SetBytes(AState);
}

//--- Reading and walking ------------------------------------------------------------------

// What a walk saw; every side must see the same.
struct TWalk {
    int64_t Values = 0;
    int64_t NameBytes = 0;
    int64_t TextBytes = 0;
    uint64_t TextHash = 0;  // a sum, as nlohmann-json walks names in sorted order
    int64_t Trues = 0;
    double NumberSum = 0;

    void Text(const std::string& AText) {
        TextBytes += static_cast<int64_t>(AText.size());
        uint64_t LHash = 14695981039346656037u;
        for (const char C : AText) LHash = (LHash ^ static_cast<uint8_t>(C)) * 1099511628211u;
        TextHash += LHash;
    }
    bool operator==(const TWalk& A) const {
        return Values == A.Values && NameBytes == A.NameBytes && TextBytes == A.TextBytes && TextHash == A.TextHash &&
               Trues == A.Trues && std::abs(NumberSum - A.NumberSum) <= 1e-9 * std::abs(NumberSum);
    }
};

void WalkOurs(IqzvJSON& ADocument, TWalk& VWalk) {
    for (int32_t I = 0; I < ADocument.Count(); ++I) {
        IqzvObjectJSONPtr LNode = ADocument.Item(I);
        ++VWalk.Values;
        VWalk.NameBytes += static_cast<int64_t>(LNode->Name().size());
        switch (LNode->JSONType()) {
            case qzvJSONObject:
            case qzvJSONList:
                WalkOurs(*LNode->JSONObject(), VWalk);
                break;
            case qzvJSONString:
                VWalk.Text(VarToStr(LNode->Value()));
                break;
            case qzvJSONNumber: {
                // As the web API clients take numbers.
                double LNumber = 0;
                const Variant LValue = LNode->Value();
                if (const String* LText = LValue.StringPtr())
                    TryStrToFloat(*LText, LNumber, TFormatSettings::Invariant());
                VWalk.NumberSum += LNumber;
                break;
            }
            case qzvJSONBoolean:
                if (LNode->Value().AsBoolean()) ++VWalk.Trues;
                break;
            default:
                break;
        }
    }
}

template <class TValue>
void WalkRapidJSON(const TValue& AValue, TWalk& VWalk) {
    switch (AValue.GetType()) {
        case rapidjson::kObjectType:
            for (auto It = AValue.MemberBegin(); It != AValue.MemberEnd(); ++It) {
                ++VWalk.Values;
                VWalk.NameBytes += It->name.GetStringLength();
                WalkRapidJSON(It->value, VWalk);
            }
            break;
        case rapidjson::kArrayType:
            for (auto It = AValue.Begin(); It != AValue.End(); ++It) {
                ++VWalk.Values;
                WalkRapidJSON(*It, VWalk);
            }
            break;
        case rapidjson::kStringType:
            VWalk.Text(std::string(AValue.GetString(), AValue.GetStringLength()));
            break;
        case rapidjson::kNumberType:
            VWalk.NumberSum += AValue.GetDouble();
            break;
        case rapidjson::kTrueType:
            ++VWalk.Trues;
            break;
        default:
            break;
    }
}

void WalkNlohmann(const nlohmann::json& AValue, TWalk& VWalk) {
    switch (AValue.type()) {
        case nlohmann::json::value_t::object:
            for (auto It = AValue.begin(); It != AValue.end(); ++It) {
                ++VWalk.Values;
                VWalk.NameBytes += static_cast<int64_t>(It.key().size());
                WalkNlohmann(It.value(), VWalk);
            }
            break;
        case nlohmann::json::value_t::array:
            for (const nlohmann::json& LItem : AValue) {
                ++VWalk.Values;
                WalkNlohmann(LItem, VWalk);
            }
            break;
        case nlohmann::json::value_t::string:
            VWalk.Text(AValue.get<std::string>());
            break;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            VWalk.NumberSum += AValue.get<double>();
            break;
        case nlohmann::json::value_t::boolean:
            if (AValue.get<bool>()) ++VWalk.Trues;
            break;
        default:
            break;
    }
}

TWalk ReadWalkOurs() {
    TWalk LWalk;
    TOwned<TqzvJSON> LDocument(new TqzvJSON(nullptr));
    if (LDocument->Read(Document())) WalkOurs(*LDocument, LWalk);
    return LWalk;
}

TWalk ReadWalkRapidJSON() {
    TWalk LWalk;
    rapidjson::Document LDocument;
    LDocument.Parse(Document().c_str(), Document().size());
    if (!LDocument.HasParseError()) WalkRapidJSON(LDocument, LWalk);
    return LWalk;
}

TWalk ReadWalkNlohmann() {
    TWalk LWalk;
    WalkNlohmann(nlohmann::json::parse(Document()), LWalk);
    return LWalk;
}

template <TWalk (*AReadWalk)()>
void BM_ReadWalk(benchmark::State& AState) {
    const TWalk LOurs = ReadWalkOurs(), LTheirs = AReadWalk();
    if (LOurs.Values == 0 || !(LOurs == LTheirs)) AState.SkipWithError("the walks saw other values");
    for (auto _ : AState) benchmark::DoNotOptimize(AReadWalk());
    SetBytes(AState);
}

//--- Writing ---------------------------------------------------------------------------------

void BM_Write_Ours(benchmark::State& AState) {
    TOwned<TqzvJSON> LDocument(new TqzvJSON(nullptr));
    LDocument->Read(Document());
    for (auto _ : AState) {
        String LText = LDocument->Text();
        benchmark::DoNotOptimize(LText.data());
    }
    SetBytes(AState);
}

// Every node asked for once, as a caller walking the reply does: the
// writer then goes through the node objects instead of what Read left.
void MakeEveryNode(IqzvJSON& ADocument) {
    for (int32_t I = 0; I < ADocument.Count(); ++I) {
        IqzvObjectJSONPtr LNode = ADocument.Item(I);
        if (LNode->JSONType() == qzvJSONObject || LNode->JSONType() == qzvJSONList) MakeEveryNode(*LNode->JSONObject());
    }
}

void BM_WriteNodes_Ours(benchmark::State& AState) {
    TOwned<TqzvJSON> LDocument(new TqzvJSON(nullptr));
    LDocument->Read(Document());
    MakeEveryNode(*LDocument);
    if (LDocument->Text() != [] {
            TOwned<TqzvJSON> LPlain(new TqzvJSON(nullptr));
            LPlain->Read(Document());
            return LPlain->Text();
        }())
        AState.SkipWithError("the nodes write another text");
    for (auto _ : AState) {
        String LText = LDocument->Text();
        benchmark::DoNotOptimize(LText.data());
    }
    SetBytes(AState);
}

void BM_Write_Nlohmann(benchmark::State& AState) {
    const nlohmann::json LDocument = nlohmann::json::parse(Document());
    for (auto _ : AState) {
        std::string LText = LDocument.dump(-1, ' ', true);
        benchmark::DoNotOptimize(LText.data());
    }
    SetBytes(AState);
}

// Read with every digit counted, so that the numbers it writes read back
// as the ones in the text.
void ParseExactly(rapidjson::Document& VDocument) {
    VDocument.Parse<rapidjson::kParseFullPrecisionFlag>(Document().c_str(), Document().size());
}

std::string RapidJSONText(const rapidjson::Document& ADocument) {
    rapidjson::StringBuffer LBuffer;
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>> LWriter(LBuffer);
    ADocument.Accept(LWriter);
    return std::string(LBuffer.GetString(), LBuffer.GetSize());
}

void BM_Write_RapidJSON(benchmark::State& AState) {
    rapidjson::Document LDocument;
    ParseExactly(LDocument);
    for (auto _ : AState) {
        rapidjson::StringBuffer LBuffer;
        rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>> LWriter(LBuffer);
        LDocument.Accept(LWriter);
        benchmark::DoNotOptimize(LBuffer.GetString());
    }
    SetBytes(AState);
}

// Python's json reads the document and the three writers' texts: True when
// all four hold the same values.
bool WritersAgree() {
    test::TTempFolder LFolder("qzv_bench_json");
    TOwned<TqzvJSON> LOurs(new TqzvJSON(nullptr));
    LOurs->Read(Document());
    rapidjson::Document LRapidJSON;
    ParseExactly(LRapidJSON);
    const std::pair<const char*, std::string> KTexts[] = {
        {"document", Document()},
        {"ours", LOurs->Text()},
        {"nlohmann", nlohmann::json::parse(Document()).dump(-1, ' ', true)},
        {"rapidjson", RapidJSONText(LRapidJSON)},
    };
    for (const auto& [LName, LText] : KTexts) test::WriteTextFile(LFolder.File(LName), LText);
    const char* const KScript = R"PY(
import json, sys
folder = sys.stdin.read()
docs = [json.load(open(folder + "/" + n, encoding="utf-8")) for n in ("document", "ours", "nlohmann", "rapidjson")]
print("same" if all(d == docs[0] for d in docs[1:]) else "differ")
)PY";
    return test::RunPython(KScript, LFolder.Path().string()).rfind("same", 0) == 0;
}

BENCHMARK(BM_ReadWalk<ReadWalkOurs>)->Name("BM_ReadWalk_Ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWalk<ReadWalkNlohmann>)->Name("BM_ReadWalk_Nlohmann")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWalk<ReadWalkRapidJSON>)->Name("BM_ReadWalk_RapidJSON")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_RapidJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteNodes_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_RapidJSON)->Unit(benchmark::kMillisecond);

// Prints ours / theirs per operation from the bytes-per-second figures.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& ARuns) override {
        ConsoleReporter::ReportRuns(ARuns);
        for (const Run& R : ARuns) {
            auto LRate = R.counters.find("bytes_per_second");
            if (LRate == R.counters.end()) continue;
            // BM_<operation>_<library>
            const std::string LName = R.benchmark_name().substr(3);
            const size_t LSplit = LName.find('_');
            FRates[LName.substr(0, LSplit)][LName.substr(LSplit + 1)] = LRate->second;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("document: %zu bytes\n", Document().size());
        std::printf("\n");
        // WriteNodes is set against the others' Write.
        for (const char* LOperation : {"ReadWalk", "Read", "Write", "WriteNodes"}) {
            const double LOurs = FRates[LOperation]["Ours"];
            const std::string LTheirOperation = std::string(LOperation) == "WriteNodes" ? "Write" : LOperation;
            for (const char* LOther : {"Nlohmann", "RapidJSON"}) {
                const double LTheirs = FRates[LTheirOperation][LOther];
                if (LOurs > 0 && LTheirs > 0)
                    qzv::bench::PrintRatioLine(std::string(LOperation) + " ours/" + LOther, LOurs / LTheirs,
                                               qzv::bench::AtLeast(std::string(LOther) == "RapidJSON" ? 0.5 : 1.0));
            }
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> FRates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    try {
        if (!WritersAgree()) {
            std::fprintf(stderr, "the writers' texts do not read back to the same values\n");
            return 1;
        }
    } catch (const std::exception& E) {
        std::fprintf(stderr, "%s\n", E.what());
        return 1;
    }
    TRatioReporter LReporter;
    benchmark::RunSpecifiedBenchmarks(&LReporter);
    benchmark::Shutdown();
    return 0;
}
