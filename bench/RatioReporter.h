// The console report of Google Benchmark, then a table of ratios: each run
// named "<name>_qzv<arguments>" beside every run "<name>_<other><arguments>"
// of the same arguments, as ours / theirs of one counter (above 1 is
// faster); then one ratio line per pair with the goal the benchmark sets
// for it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "RatioLines.h"

class TRatioReporter : public benchmark::ConsoleReporter {
public:
    // The goal of the pair "<name><arguments>" beside APeer.
    using TGoalOf = std::function<qzv::bench::TGoal(const std::string& AName, const std::string& APeer)>;

    // ACounter: "bytes_per_second" or "items_per_second"; rates are shown
    // divided by AScale, in AUnit.
    TRatioReporter(std::string ACounter, double AScale, std::string AUnit, TGoalOf AGoalOf)
        : FCounter(std::move(ACounter)), FScale(AScale), FUnit(std::move(AUnit)), FGoalOf(std::move(AGoalOf)) {}

    void ReportRuns(const std::vector<Run>& AReport) override {
        ConsoleReporter::ReportRuns(AReport);
        for (const Run& R : AReport) {
            auto It = R.counters.find(FCounter);
            if (It != R.counters.end()) FRates[R.benchmark_name()] = It->second.value;
        }
    }

    void PrintRatios() const {
        std::printf("\n%-36s %14s %14s %8s\n", "ours / theirs", ("ours " + FUnit).c_str(),
                    ("theirs " + FUnit).c_str(), "ratio");
        qzv::bench::TRatioLines LLines;
        for (const auto& [Name, Rate] : FRates) {
            const size_t P = Name.find("_qzv");
            if (P == std::string::npos) continue;
            const std::string LPrefix = Name.substr(0, P + 1), LArguments = Name.substr(P + 4);
            for (const auto& [Other, OtherRate] : FRates) {
                if (Other == Name || OtherRate <= 0 || Other.compare(0, LPrefix.size(), LPrefix) != 0 ||
                    Other.size() < LPrefix.size() + LArguments.size() ||
                    Other.compare(Other.size() - LArguments.size(), LArguments.size(), LArguments) != 0)
                    continue;
                const std::string LMiddle =
                    Other.substr(LPrefix.size(), Other.size() - LPrefix.size() - LArguments.size());
                if (LMiddle.empty() || LMiddle.find('/') != std::string::npos) continue;
                // The peer's name follows, as one run may stand beside several.
                const std::string LName = Name.substr(0, P) + LArguments;
                std::printf("%-36s %14.1f %14.1f %8.2f\n", (LName + " / " + LMiddle).c_str(), Rate / FScale,
                            OtherRate / FScale, Rate / OtherRate);
                LLines.Add(LName + " ours/" + LMiddle, Rate / OtherRate, FGoalOf(LName, LMiddle));
            }
        }
        LLines.Print();
    }

private:
    std::string FCounter;
    double FScale;
    std::string FUnit;
    TGoalOf FGoalOf;
    std::map<std::string, double> FRates;
};
