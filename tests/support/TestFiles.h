#pragma once
// Reading and writing whole files in tests.
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

// Every regular file of a log folder, day files in name (date) order, as one text; empty when
// the folder is missing.
inline std::string ReadLogFolder(const std::filesystem::path& dir)
{
    std::string all;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_regular_file(ec))
            files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
        all += ReadFileText(f);
    return all;
}

} // namespace zarv::test
