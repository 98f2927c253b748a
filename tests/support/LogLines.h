// Reading connection log files back in tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qzv::test {

// The lines of a log text, each without its CR LF (a last line without one
// as it stands).
std::vector<std::string> LogLinesOf(const std::string& AText);

// The fixed date and time text of the logs: "M/d/yyyy", then " h:mm:ss AM"
// or " ... PM" unless it is midnight exactly.
bool IsLogTimeText(std::string_view AText);

// Cuts a log time text off the front of AText (true when there was one).
bool SkipLogTimeText(std::string_view& VText);

}  // namespace qzv::test
