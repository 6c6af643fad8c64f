/*
 * Parses an HTTP response incrementally: HttpResponseReader buffers the head until its empty line,
 * fills the status and headers of the response it writes into, then appends every further byte to
 * the body. Head and body are capped by maxHead and maxBody; passing a cap or a status line that
 * does not parse moves the reader to a failed state that rejects all later input.
 */
#include "service/reach/HttpResponse.h"

#include <boost/asio/buffers_iterator.hpp>

#include <algorithm>
#include <iterator>
#include <limits>

std::string HttpResponse::BodyText() const
{
    const auto data = body.data();
    return std::string(boost::asio::buffers_begin(data), boost::asio::buffers_end(data));
}

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The next blank-delimited word starting at `pos`; `pos` moves past it.
std::string NextWord(const std::string& s, size_t& pos)
{
    while (pos < s.size() && IsBlank(s[pos]))
        ++pos;
    const size_t start = pos;
    while (pos < s.size() && !IsBlank(s[pos]))
        ++pos;
    return s.substr(start, pos - start);
}

uint32_t StatusNumber(const std::string& word)
{
    // More than ten digits cannot fit 32 bits; an empty or non-numeric word gives 0 rather than
    // failing the line.
    if (word.empty() || word.size() > 10)
        return 0;
    uint64_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // Example: "4294967296" has ten digits but exceeds the uint32 maximum, so it also gives 0.
    return value > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(value);
}

} // namespace

bool ParseStatusLine(const std::string& line, const std::string& version, uint32_t& statusCode,
                     std::string& statusMessage)
{
    size_t pos = 0;
    // The first word must be exactly "HTTP/" plus the expected version, for example "HTTP/1.1".
    if (NextWord(line, pos) != "HTTP/" + version)
        return false;
    statusCode = StatusNumber(NextWord(line, pos));
    // The message keeps its leading blank: "HTTP/1.1 200 OK" gives code 200 and message " OK".
    statusMessage = line.substr(pos);
    return true;
}

void ParseHeaderLines(const std::string& lines, std::map<std::string, std::string>& headers)
{
    size_t pos = 0;
    // Using <= lets a last line without CRLF still be read; pos then passes the size and the loop
    // ends.
    while (pos <= lines.size()) {
        size_t end = lines.find("\r\n", pos);
        if (end == std::string::npos)
            end = lines.size();
        const std::string line = lines.substr(pos, end - pos);
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
            headers[line.substr(0, colon)] = line.substr(colon + 1);
        pos = end + 2;
    }
}

HttpResponseReader::HttpResponseReader(std::string version, HttpResponse& into, size_t maxHead, size_t maxBody)
    : version_(std::move(version)), into_(into), maxHead_(maxHead), maxBody_(maxBody)
{
}

bool HttpResponseReader::Fail()
{
    state_ = State::failed;
    head_.clear();
    return false;
}

bool HttpResponseReader::FeedBody(const char* data, size_t size)
{
    // Written as a subtraction so bodySize_ + size cannot overflow; bodySize_ never exceeds
    // maxBody_.
    if (size > maxBody_ - bodySize_)
        return Fail();
    bodySize_ += size;
    auto space = into_.body.prepare(size);
    std::copy(data, data + size, static_cast<char*>(space.data()));
    into_.body.commit(size);
    return true;
}

bool HttpResponseReader::Feed(const char* data, size_t size)
{
    if (state_ == State::failed)
        return false;
    if (state_ != State::body) {
        // Only as much as the head may still take, so one huge read cannot grow the buffer.
        const size_t take = std::min(size, maxHead_ + 1 - headSeen_);
        head_.append(data, take);
        headSeen_ += take;
        data += take;
        size -= take;

        if (state_ == State::statusLine) {
            const size_t eol = head_.find("\r\n", scan_);
            if (eol == std::string::npos) {
                // The next search starts one byte back, so a CR ending this chunk still pairs with
                // an LF in the next.
                scan_ = head_.empty() ? 0 : head_.size() - 1;
                return headSeen_ > maxHead_ ? Fail() : true;
            }
            if (!ParseStatusLine(head_.substr(0, eol), version_, into_.statusCode, into_.statusMessage))
                return Fail();
            head_.erase(0, eol + 2);
            state_ = State::headers;
            scan_ = 0;
        }
        // An empty line right after the status line ends a head without headers.
        size_t end = 0;
        size_t endLength = 2;
        // Example: head_ "\r\nabc" after the status line ends the head at 0 with length 2, leaving
        // "abc" for the body.
        if (head_.compare(0, 2, "\r\n") != 0) {
            end = head_.find("\r\n\r\n", scan_);
            endLength = 4;
        }
        if (end == std::string::npos) {
            // Three bytes back, so a CRLFCRLF split across reads is still found.
            scan_ = head_.size() >= 3 ? head_.size() - 3 : 0;
            return headSeen_ > maxHead_ ? Fail() : true;
        }
        const std::string rest = head_.substr(end + endLength);
        // Bytes after the empty line were counted in headSeen_ but belong to the body, so they are
        // taken off before the cap check.
        if (headSeen_ - rest.size() > maxHead_)
            return Fail();
        ParseHeaderLines(head_.substr(0, end), into_.headers);
        head_.clear();
        // Frees the head buffer, since the rest of the response goes to the body.
        head_.shrink_to_fit();
        state_ = State::body;
        if (!rest.empty() && !FeedBody(rest.data(), rest.size()))
            return false;
    }
    // Bytes beyond the head window get here only after the head is parsed, and are appended after
    // rest, keeping their order.
    return size == 0 || FeedBody(data, size);
}
