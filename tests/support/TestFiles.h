#pragma once
// Reading and writing whole files in tests.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zarv::test {

// The file's content; empty when it cannot be read.
inline std::string ReadFileText(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the file's content, creating its folder first when missing.
inline void WriteFileText(const std::filesystem::path& p, const std::string& text)
{
    if (p.has_parent_path())
        std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

} // namespace zarv::test
