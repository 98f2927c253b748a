/*
 * Recomputes the AWS Signature Version 4 of captured requests in a Python process and hands back
 * one verdict per request. CheckSigV4 turns the credentials and requests into lines of
 * tab-separated hex, feeds them to the script in a single run and decodes the lines it prints,
 * which come in the order of the requests. Hex in both directions keeps a tab, newline, comma or
 * colon inside the data from being taken for a separator, so the field layout here and in the
 * script must change together.
 */
#include "support/SigV4Check.h"

#include <sstream>

#include "support/HexBytes.h"
#include "support/JwtOracle.h"

namespace qzv::test {

namespace {

// The first input line holds access key, secret, region and service; each later line is one
// request. check returns at the first rule that fails, so a verdict names a single problem. The
// signing key is a chain of HMACs that starts from "AWS4" plus the secret and takes in the day,
// region, service and "aws4_request" in turn; another order gives another key. A body that does
// not parse to an object leaves just the verdict on its line, while {"a":"x","n":1} adds a=x and
// skips the number.
const char* KScript = R"PY(
import datetime, hashlib, hmac, json, sys

def h(x):
    return bytes.fromhex(x).decode()

def check(method, target, headers, body, access, secret, region, service):
    names = {}
    for n, v in headers:
        names.setdefault(n.lower(), []).append(v)
    for n in ("authorization", "x-amz-date", "x-amz-content-sha256"):
        if len(names.get(n, [])) != 1:
            return "%s %d times" % (n, len(names.get(n, [])))
    auth = names["authorization"][0]
    date = names["x-amz-date"][0]
    if names["x-amz-content-sha256"][0] != hashlib.sha256(body).hexdigest():
        return "x-amz-content-sha256 is not the hash of the body"
    moment = datetime.datetime.strptime(date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
    if abs((datetime.datetime.now(datetime.timezone.utc) - moment).total_seconds()) > 300:
        return "x-amz-date is not fresh: " + date
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return "not AWS4-HMAC-SHA256: " + auth
    parts = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    scope = "%s/%s/%s/aws4_request" % (date[:8], region, service)
    if parts.get("Credential") != access + "/" + scope:
        return "credential: " + parts.get("Credential", "")
    signed = parts["SignedHeaders"].split(";")
    if signed != sorted(signed) or "host" not in signed or "x-amz-date" not in signed:
        return "signed headers: " + parts["SignedHeaders"]
    path, _, query = target.partition("?")
    canonical = "\n".join([method, path, query] + ["%s:%s" % (n, names[n][0].strip()) for n in signed] +
                          ["", parts["SignedHeaders"], hashlib.sha256(body).hexdigest()])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + secret).encode()
    for step in (date[:8], region, service, "aws4_request"):
        key = hmac.new(key, step.encode(), hashlib.sha256).digest()
    if hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest() != parts.get("Signature"):
        return "signature does not match"
    return "ok"

lines = sys.stdin.read().splitlines()
access, secret, region, service = (h(f) for f in lines[0].split("\t"))
for line in lines[1:]:
    method, target, headers, body = line.split("\t")
    headers = [[h(p) for p in f.split(":")] for f in filter(None, headers.split(","))]
    body = bytes.fromhex(body)
    result = check(h(method), h(target), headers, body, access, secret, region, service)
    members = []
    try:
        doc = json.loads(body.decode("utf-8"))
        members = [[k, v] for k, v in doc.items() if isinstance(v, str)]
    except Exception:
        pass
    print("\t".join([result.encode().hex()] + [(k + "=" + v).encode().hex() for k, v in members]))
)PY";

// "name:value" pairs, each part in hex, comma-separated.
std::string HeaderFields(const TStandInHeaders& AHeaders) {
    // No headers give an empty field, which the script's filter(None, ...) drops. The pair Host
    // and "a" becomes 486f7374:61.
    std::string LFields;
    for (const auto& [N, V] : AHeaders) {
        if (!LFields.empty()) LFields += ",";
        LFields += TextToLowerHex(N) + ":" + TextToLowerHex(V);
    }
    return LFields;
}

}  // namespace

std::vector<TSigV4Verdict> CheckSigV4(const std::vector<TStandInRequest>& ARequests, const std::string& AAccessKey,
                                      const std::string& ASecret, const std::string& ARegion,
                                      const std::string& AService) {
    std::string LInput = TextToLowerHex(AAccessKey) + "\t" + TextToLowerHex(ASecret) + "\t" + TextToLowerHex(ARegion) +
                         "\t" + TextToLowerHex(AService) + "\n";
    // The body goes last: when it is empty the line still ends in a tab, so the script's split
    // finds its four fields.
    for (const TStandInRequest& R : ARequests)
        LInput += TextToLowerHex(R.Method) + "\t" + TextToLowerHex(R.Target) + "\t" + HeaderFields(R.Headers) + "\t" +
                  TextToLowerHex(R.Body) + "\n";
    std::istringstream LOutput(RunPython(KScript, LInput));
    std::vector<TSigV4Verdict> LVerdicts;
    for (std::string LLine; std::getline(LOutput, LLine);) {
        TSigV4Verdict V;
        std::istringstream LFields(LLine);
        std::string LField;
        // The verdict is the first field; what follows on the line, if anything, is the body's
        // string members.
        std::getline(LFields, LField, '\t');
        V.Result = HexToText(LField);
        while (std::getline(LFields, LField, '\t')) {
            const std::string LMember = HexToText(LField);
            // The split is at the first '=', so a value may hold more of them: "a=b=c" gives the
            // name "a" and the value "b=c".
            const size_t LEq = LMember.find('=');
            V.Members.emplace_back(LMember.substr(0, LEq), LMember.substr(LEq + 1));
        }
        LVerdicts.push_back(V);
    }
    return LVerdicts;
}

}  // namespace qzv::test
