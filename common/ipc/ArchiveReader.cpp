/*
 * Parses the archive text with a single cursor `pos` that only moves forward. The constructor
 * consumes the header, callers then pull integers, counts, class information and strings in the
 * order the writer emitted them, and Finish checks that only padding is left. Every failed check
 * goes through Fail, which throws with the current byte offset, so no caller ever gets a half-read
 * value back.
 */
#include "common/ipc/ArchiveReader.h"

#include "platform/TextConv.h"


namespace {

bool IsSpace(char c)
{
    return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }


} // namespace

CArchiveReader::CArchiveReader(const char* bytes, size_t length) : data(bytes), size(length)
{
    // The signature is a counted string, so a text that does not start with a decimal count fails
    // inside ReadNarrow with "expected a number" before the comparison is reached.
    const std::string signature = ReadNarrow("archive signature");
    if (signature != zarv::archive::kSignature)
        Fail("not a message archive (bad signature)");
    const int64_t version = ReadInt(0, INT32_MAX, "archive version");
    if (version != zarv::archive::kVersion)
        Fail("unsupported archive version " + std::to_string(version));
}

void CArchiveReader::Fail(const std::string& why) const
{
    throw CMessageCodecError("malformed message at byte " + std::to_string(pos) + ": " + why);
}

int64_t CArchiveReader::ReadInt(int64_t low, int64_t high, const char* what)
{
    // Any run of whitespace separates tokens, so the newline the writer puts before an object id
    // is read the same as a single space.
    while (pos < size && IsSpace(data[pos]))
        ++pos;
    if (pos >= size)
        Fail(std::string("truncated before ") + what);
    bool negative = false;
    if (data[pos] == '-') {
        negative = true;
        ++pos;
    }
    int64_t value = 0;
    int digits = 0;
    while (pos < size && IsDigit(data[pos])) {
        const int digit = data[pos] - '0';
        // The overflow test runs before the multiply: with value 922337203685477580 and digit 8,
        // (INT64_MAX - 8) / 10 is 922337203685477579, so the digit is refused instead of wrapping,
        // while digit 7 still yields INT64_MAX. A negative value is built as a positive one and
        // negated, so the lowest readable number is -INT64_MAX.
        if (value > (INT64_MAX - digit) / 10)
            Fail(std::string("number too large for ") + what);
        value = value * 10 + digit;
        ++digits;
        ++pos;
    }
    if (digits == 0)
        Fail(std::string("expected a number for ") + what);
    // A token must end at whitespace, NUL or the end of the text, so "12x" fails here instead of
    // returning 12 and leaving "x" for the next read.
    if (pos < size && !IsSpace(data[pos]) && data[pos] != '\0')
        Fail(std::string("garbage after the number for ") + what);
    if (negative)
        value = -value;
    // The range check comes after the sign is applied, so "-0" reads as 0 and passes a [0, 1]
    // check.
    if (value < low || value > high)
        Fail(std::string("value ") + std::to_string(value) + " out of range for " + what);
    return value;
}

bool CArchiveReader::ReadBool(const char* what)
{
    return ReadInt(0, 1, what) != 0;
}

void CArchiveReader::ExpectClassInfo(zarv::archive::ClassInfo expected, const char* what)
{
    const int64_t tracking = ReadInt(0, 1, what);
    const int64_t version = ReadInt(0, INT32_MAX, what);
    if (tracking != expected.tracking)
        Fail(std::string("unexpected tracking flag for ") + what);
    if (version != expected.version)
        Fail(std::string("unsupported class version ") + std::to_string(version) + " of " + what);
}

void CArchiveReader::ExpectObjectId(uint32_t expected, const char* what)
{
    if (ReadInt(0, UINT32_MAX, what) != expected)
        Fail(std::string("unexpected object id for ") + what);
}

size_t CArchiveReader::ReadCount(size_t minBytesEach, const char* what)
{
    const auto count = static_cast<size_t>(ReadInt(0, INT64_MAX, what));
    const size_t remaining = size - pos;
    // Dividing instead of multiplying keeps the test free of overflow; with 100 bytes left and 6
    // bytes per element, a count above 16 is refused. A `minBytesEach` of 0 turns the check off.
    if (minBytesEach > 0 && count > remaining / minBytesEach)
        Fail(std::string("count ") + std::to_string(count) + " exceeds the remaining text for " + what);
    return count;
}

const char* CArchiveReader::TakeCounted(size_t bytes, const char* what)
{
    // Exactly one separator follows the count; the content may itself start with whitespace.
    if (pos >= size)
        Fail(std::string("truncated after the length of ") + what);
    // Whatever byte sits here is taken as the separator and skipped without being inspected.
    ++pos;
    if (bytes > size - pos)
        Fail(std::string("length exceeds the remaining text for ") + what);
    const char* start = data + pos;
    pos += bytes;
    return start;
}

std::string CArchiveReader::ReadNarrow(const char* what)
{
    const auto length = static_cast<size_t>(ReadInt(0, INT64_MAX, what));
    const char* bytes = TakeCounted(length, what);
    return std::string(bytes, length);
}

std::wstring CArchiveReader::ReadWide(const char* what)
{
    const auto units = static_cast<size_t>(ReadInt(0, INT64_MAX, what));
    // Checking units against half of what remains before computing units * 2 keeps that product
    // from overflowing.
    if (units > (size - pos) / 2)
        Fail(std::string("length exceeds the remaining text for ") + what);
    const char* bytes = TakeCounted(units * 2, what);
    std::u16string text(units, u'\0');
    for (size_t i = 0; i < units; ++i) {
        const auto lo = static_cast<unsigned char>(bytes[2 * i]);
        const auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
        // Each code unit is two bytes, low byte first: bytes 0x41 0x00 give unit 0x0041.
        text[i] = static_cast<char16_t>(lo | (hi << 8));
    }
    return zarv::text::Utf16ToWide(text);
}

void CArchiveReader::Finish()
{
    // NUL bytes count as padding because a framed body carries the text's terminating NUL.
    while (pos < size && (IsSpace(data[pos]) || data[pos] == '\0'))
        ++pos;
    if (pos != size)
        Fail("unexpected data after the message");
}
