// JSON: reading and writing one document of 1 MiB (nesting, escaped and
// non-ASCII strings, numbers) with the library's model, beside
// nlohmann-json and RapidJSON in the same run, and the ratio to each (ours
// / theirs in bytes per second of the document; above 1 is faster). Goals:
// above 1 against nlohmann-json for both, at least 0.5 (within 2x)
// against RapidJSON for both.
//
// Each reader parses the text into its own model, which is freed within
// the iteration. Each writer turns a model read once into a new text; ours
// also once every node of the model has been asked for (WriteNodes), when
// it writes through the node objects. All three write the same ASCII form,
// non-ASCII as "\u" escapes, since that is what our writer always does.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "foundation/json/qzvJSON.h"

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

void BM_Write_RapidJSON(benchmark::State& AState) {
    rapidjson::Document LDocument;
    LDocument.Parse(Document().c_str(), Document().size());
    for (auto _ : AState) {
        rapidjson::StringBuffer LBuffer;
        rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>> LWriter(LBuffer);
        LDocument.Accept(LWriter);
        benchmark::DoNotOptimize(LBuffer.GetString());
    }
    SetBytes(AState);
}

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
        // WriteNodes is set against the others' Write.
        for (const char* LOperation : {"Read", "Write", "WriteNodes"}) {
            const double LOurs = FRates[LOperation]["Ours"];
            const std::string LTheirOperation = std::string(LOperation) == "WriteNodes" ? "Write" : LOperation;
            for (const char* LOther : {"Nlohmann", "RapidJSON"}) {
                const double LTheirs = FRates[LTheirOperation][LOther];
                if (LOurs > 0 && LTheirs > 0) std::printf("ratio %s ours/%s: %.2f\n", LOperation, LOther, LOurs / LTheirs);
            }
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> FRates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TRatioReporter LReporter;
    benchmark::RunSpecifiedBenchmarks(&LReporter);
    benchmark::Shutdown();
    return 0;
}
