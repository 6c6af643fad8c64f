#pragma once
// Token writer of the text archive the two programs exchange: decimal tokens separated by one
// space, object ids on their own line, strings as a count, one space and the raw bytes.
// One writer per message; not shared between threads.
#include <cstdint>
#include <string>

class CArchiveWriter {
public:
    // Writes the archive header (signature and archive version).
    CArchiveWriter();

    void WriteInt(int64_t value);
    void WriteBool(bool value) { WriteInt(value ? 1 : 0); }
    // Tracking flag and class version, the two tokens that introduce a class the first time.
    void WriteClassInfo(int tracking, int version);
    // An object id goes on a new line instead of after a space.
    void WriteObjectId(uint32_t id);
    // Byte count, one space, the bytes as stored.
    void WriteNarrow(const std::string& text);
    // UTF-16 code unit count, one space, the code units little-endian.
    void WriteWide(const std::wstring& text);

    const std::string& Text() const { return out; }

private:
    void Separator(char c);

    std::string out;
};
