/*
 * Builds each request by appending one header line to the common opening from head, whose CSeq is
 * the caller's number and is not counted here.
 */
#include "mansrtsp/mansrtsp_request.h"

#include "utils/error.h"

namespace gb28181::mansrtsp {

namespace {
std::string head(const char *method, uint64_t cseq)
{
    return svc::Sprintf("%s RTSP/1.0\r\nCSeq: %llu\r\n", method, static_cast<unsigned long long>(cseq));
}
}  // namespace

// Matches the whole text exactly, so "1/4" gives "0.25", while "0.25", "32" and an empty text all
// give "1".
std::string ScaleForSpeed(const std::string &speed)
{
    static const std::pair<const char *, const char *> table[] = {
        {"1", "1"},      {"2", "2"},     {"4", "4"},       {"8", "8"},        {"16", "16"},
        {"1/2", "0.5"}, {"1/4", "0.25"}, {"1/8", "0.125"}, {"1/16", "0.0625"},
    };
    for (auto &[from, to] : table)
        if (speed == from) return to;
    return "1";
}

std::string PauseRequest(uint64_t cseq) { return head("PAUSE", cseq) + "PauseTime: now\r\n"; }

std::string SkipRequest(uint64_t cseq, uint64_t offset)
{
    // The range has no end: offset 90 gives "Range: npt=90-".
    return head("PLAY", cseq) + svc::Sprintf("Range: npt=%llu-\r\n", static_cast<unsigned long long>(offset));
}

std::string ScaleRequest(uint64_t cseq, const std::string &speed)
{
    return head("PLAY", cseq) + "Scale: " + ScaleForSpeed(speed) + "\r\n";
}

std::string ForLog(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The bound is tested before the next byte is read; a lone CR or LF is copied unchanged.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += '/';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace gb28181::mansrtsp
