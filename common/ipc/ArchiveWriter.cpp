/*
 * Builds the archive text in one growing string. The constructor writes the header, each Write
 * call appends one token together with its leading separator, and Text returns the result so far.
 * Skipping the separator before the first token makes the text start directly with the signature's
 * count.
 */
#include "common/ipc/ArchiveWriter.h"

#include "common/ipc/ArchiveFormat.h"
#include "platform/TextConv.h"

CArchiveWriter::CArchiveWriter()
{
    out.reserve(256);
    WriteNarrow(zarv::archive::kSignature);
    WriteInt(zarv::archive::kVersion);
}

void CArchiveWriter::Separator(char c)
{
    // The archive's first token has nothing in front of it.
    if (!out.empty())
        out += c;
}

void CArchiveWriter::WriteInt(int64_t value)
{
    Separator(' ');
    out += std::to_string(value);
}

void CArchiveWriter::WriteClassInfo(int tracking, int version)
{
    WriteInt(tracking);
    WriteInt(version);
}

void CArchiveWriter::WriteObjectId(uint32_t id)
{
    Separator('\n');
    out += std::to_string(id);
}

void CArchiveWriter::WriteNarrow(const std::string& text)
{
    WriteInt(static_cast<int64_t>(text.size()));
    // The space is written even for an empty string, so "" becomes "0 " and the reader always has
    // a separator to skip.
    out += ' ';
    out += text;
}

void CArchiveWriter::WriteWide(const std::wstring& text)
{
    const std::u16string units = zarv::text::WideToUtf16(text);
    WriteInt(static_cast<int64_t>(units.size()));
    out += ' ';
    for (char16_t u : units) {
        // Low byte first, matching the reader's reassembly.
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>((u >> 8) & 0xFF);
    }
}
