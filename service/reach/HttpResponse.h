#pragma once
// A response as the client reads it, and the pure reading of its bytes. The reader runs on the
// client's I/O thread; the response is handed to the completion callback there.
#include <boost/asio/streambuf.hpp>

#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <string>

class HttpResponse {
public:
    HttpResponse() = default;
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;

    uint32_t statusCode = 0;   // 0 when the status word is not a number
    std::string statusMessage; // the rest of the status line, leading blank included
    std::map<std::string, std::string> headers;
    boost::asio::streambuf body; // every byte after the head up to the end of the connection
    std::istream bodyStream{&body};

    // A copy of the body, leaving `body` and `bodyStream` as they are.
    std::string BodyText() const;
};

// The status line without its CR LF: the protocol word must be "HTTP/" + `version`; the second
// word is the status (0 unless it is all digits and fits); the message is the rest after it.
bool ParseStatusLine(const std::string& line, const std::string& version, uint32_t& statusCode,
                     std::string& statusMessage);

// Header lines joined by CR LF, without the empty line that ends them. A line without ":" is
// skipped; name before the first ":", value after it untrimmed; a repeated name keeps the last.
void ParseHeaderLines(const std::string& lines, std::map<std::string, std::string>& headers);

// Feeds the bytes of one response, in reads of any size, into an HttpResponse. A head larger
// than `maxHead` or a body larger than `maxBody` is an unparsable response: a reply that big is
// never one the client asked for, and reading it would only cost memory.
class HttpResponseReader {
public:
    static constexpr size_t kMaxHead = 64 * 1024;
    static constexpr size_t kMaxBody = 1024 * 1024;

    HttpResponseReader(std::string version, HttpResponse& into, size_t maxHead = kMaxHead, size_t maxBody = kMaxBody);

    // False once the response cannot be parsed; later calls change nothing.
    bool Feed(const char* data, size_t size);
    // Whether the end of the stream now ends a whole response (the head is complete).
    bool InBody() const { return state_ == State::body; }
    bool Failed() const { return state_ == State::failed; }

private:
    enum class State { statusLine, headers, body, failed };
    bool Fail();
    bool FeedBody(const char* data, size_t size);

    std::string version_;
    HttpResponse& into_;
    size_t maxHead_;
    size_t maxBody_;
    State state_ = State::statusLine;
    std::string head_;    // unparsed head bytes
    size_t headSeen_ = 0; // head bytes taken so far, parsed or not
    size_t scan_ = 0;     // where the search for the next line break resumes in head_
    size_t bodySize_ = 0;
};
