// An ordered list of header lines ("Name: value"), with folding of long
// headers onto continuation lines and unfolding when read, and the routines
// that read and change the parameters of a header value (the charset of a
// Content-Type, the boundary of a multipart type) under one of four quoting
// rules.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/rtl/Classes.h"
#include "platform/rtl/System.h"

namespace qzv {

inline constexpr const char* RSHeaderListInvalidChar = "Header %s holds a character not allowed there";

// Which characters end an unquoted parameter value and force quoting when a
// value is written (the control characters 0-32 and 127 always do):
//   QuotePlain   none besides the control characters
//   QuoteRFC822  ( ) < > @ , ; : \ " . /
//   QuoteMIME    ( ) < > @ , ; : \ " / [ ] ? =
//   QuoteHTTP    ( ) < > @ , ; : \ " / [ ] ? = { } blank TAB
enum TIdHeaderQuotingType : uint8_t { QuotePlain, QuoteRFC822, QuoteMIME, QuoteHTTP };

// Each line is a header line (name, separator, value) or a continuation
// line, which begins with a blank or a TAB and belongs to the header above
// it. Names are compared without regard to case. Lines, count, insertion
// and deletion are the base list's.
class TIdHeaderList : public TStringList {
public:
    explicit TIdHeaderList(TIdHeaderQuotingType AQuoteType);

    // Appends a header; nothing when the name or the value is empty. With
    // FoldLines the header may take several lines. A name holding CR, LF,
    // NUL, a blank, a TAB or a ":" other than as its first character, or a
    // value holding CR, LF or NUL other than as a fold (CR LF, a blank or
    // TAB, and text on that line), raises EIdException.
    void AddValue(const String& AName, const String& AValue);
    // AddValue for every "name=value" line of an ordinary string list.
    void AddStdValues(const TStrings& ASrc);
    // From another header list the lines are copied as they are; from any
    // other string list as AddStdValues.
    void AddStrings(const TStrings& AStrings) override;
    using TStrings::AddStrings;
    // Appends every header to ADest in ADest's own name-value form with the
    // unfolded value.
    void ConvertToStdValues(TStrings& ADest) const;
    // Appends to ADest the unfolded value (without the name) of every
    // header named AName, in list order; nothing when ADest is null.
    void Extract(const String& AName, TStrings* ADest) const;

    // The first header line named AName; -1 when none.
    int32_t IndexOfName(const String& AName) const override;
    // The text of line AIndex before the separator (trailing blanks of the
    // separator ignored), not trimmed; "" when the line has none.
    String GetName(int32_t AIndex) const;
    String Names(int32_t AIndex) const { return GetName(AIndex); }

    // The unfolded value of the first header named AName; "" when none.
    String GetValue(std::string_view AName) const;
    String Values(std::string_view AName) const { return GetValue(AName); }
    // Replaces or adds the header; an empty value deletes it. Raises as
    // AddValue for CR, LF or NUL.
    void SetValue(const String& AName, const String& AValue);
    void SetValues(const String& AName, const String& AValue) { SetValue(AName, AValue); }

    // One parameter of header AName, under the quoting type for that header.
    String GetParam(const String& AName, const String& AParam) const;
    // Sets, adds or (empty value) removes one parameter.
    void SetParam(const String& AName, const String& AParam, const String& AValue);
    // Everything after the first ";" of the value, trimmed; "" when the
    // header is missing.
    String GetAllParams(const String& AName) const;
    // Keeps the main value and replaces all parameters by AValue; a missing
    // header stays missing.
    void SetAllParams(const String& AName, const String& AValue);

    const String& NameValueSeparator() const { return FNameValueSeparator; }
    void SetNameValueSeparator(const String& AValue) { FNameValueSeparator = AValue; }
    bool UnfoldLines() const { return FUnfoldLines; }
    void SetUnfoldLines(bool AValue) { FUnfoldLines = AValue; }
    bool FoldLines() const { return FFoldLines; }
    void SetFoldLines(bool AValue) { FFoldLines = AValue; }
    // In characters (UTF-16 units); 78, or 2147483647 (never) for QuoteHTTP.
    int32_t FoldLength() const { return FFoldLinesLength; }
    void SetFoldLength(int32_t AValue) { FFoldLinesLength = AValue; }
    TIdHeaderQuotingType QuoteType() const { return FQuoteType; }

protected:
    // To a string list that is not a header list: ConvertToStdValues.
    void AssignTo(TPersistent& Dest) const override;

private:
    // The value at VLine, unfolded; VLine moves past the header.
    String GetValueFromLine(int32_t& VLine) const;
    std::string_view LineSeparator() const;
    // The name of line AIndex, as GetName, in place.
    std::string_view NameAt(int32_t AIndex) const;
    int32_t IndexOfHeader(std::string_view AName) const;
    // Moves VLine past the header and its continuation lines.
    void SkipValueAtLine(int32_t& VLine) const;
    void DeleteFoldedLines(int32_t AIndex);
    // Puts the folded pieces of AText at AIndex (first piece in the line).
    void FoldAndInsert(const String& AText, int32_t AIndex);
    void CheckHeader(const String& AName, const String& AValue) const;
    TIdHeaderQuotingType ParamQuoteType(const String& AName) const;
    bool IsContinuationLine(int32_t AIndex) const;

    String FNameValueSeparator = ": ";
    bool FUnfoldLines = true;
    bool FFoldLines = true;
    int32_t FFoldLinesLength = 78;
    TIdHeaderQuotingType FQuoteType;
};

//--- Header parameters ----------------------------------------------------------------

// The text before the first ";" (all of it without one), trimmed.
String HeaderMainValue(const String& AHeaderValue);
// Fills AList with the parameters as "name=value" lines; the object slot of
// a line is non-null when its value was written in quotes.
void ParseHeaderSubItems(const String& AHeaderValue, TStrings& AList, TIdHeaderQuotingType AQuoteType);
// The value of the first parameter named AParamName (case ignored); "" when
// absent.
String HeaderSubItemValue(const String& AHeaderValue, const String& AParamName, TIdHeaderQuotingType AQuoteType);
// The header value rebuilt with the parameter set (an empty ANewValue
// removes it); VOldValue receives the previous value. An empty main value
// gives an empty result.
String SetHeaderSubItem(const String& AHeaderValue, const String& AParamName, const String& ANewValue,
                        String& VOldValue, TIdHeaderQuotingType AQuoteType);
String SetHeaderSubItem(const String& AHeaderValue, const String& AParamName, const String& ANewValue,
                        TIdHeaderQuotingType AQuoteType);
String DeleteHeaderSubItem(const String& AHeaderValue, const String& AParamName, String& VOldValue,
                           TIdHeaderQuotingType AQuoteType);

}  // namespace qzv
