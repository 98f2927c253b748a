// The figures a benchmark is judged by, printed after its own table, one
// line each, so that a reader and a script find them alike:
//
//   ratio <what>: <value> (goal <op> <value>)
//
// Higher is better unless <what> says "lower is better".
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace qzv::bench {

struct TGoal {
    const char* Op;
    double Value;
};

inline TGoal AtLeast(double AValue) { return {">=", AValue}; }
inline TGoal AtMost(double AValue) { return {"<=", AValue}; }

inline bool Met(double AValue, TGoal AGoal) {
    return AGoal.Op[0] == '>' ? AValue >= AGoal.Value : AValue <= AGoal.Value;
}

inline void PrintRatioLine(const std::string& AWhat, double AValue, TGoal AGoal, int ADecimals = 2) {
    std::printf("ratio %s: %.*f (goal %s %g)\n", AWhat.c_str(), ADecimals, AValue, AGoal.Op, AGoal.Value);
}

// Lines collected while the table is printed, printed after it.
class TRatioLines {
public:
    void Add(std::string AWhat, double AValue, TGoal AGoal, int ADecimals = 2) {
        FLines.push_back({std::move(AWhat), AValue, AGoal, ADecimals});
    }
    void Print() const {
        if (FLines.empty()) return;
        std::printf("\n");
        for (const TLine& L : FLines) PrintRatioLine(L.What, L.Value, L.Goal, L.Decimals);
    }

private:
    struct TLine {
        std::string What;
        double Value;
        TGoal Goal;
        int Decimals;
    };
    std::vector<TLine> FLines;
};

// The middle value (the mean of the two middle ones for an even count).
inline double Median(std::vector<double> AValues) {
    if (AValues.empty()) return 0;
    std::sort(AValues.begin(), AValues.end());
    const size_t N = AValues.size();
    return N % 2 ? AValues[N / 2] : (AValues[N / 2 - 1] + AValues[N / 2]) / 2;
}

}  // namespace qzv::bench
