/*
 * Gives each test a uniquely named folder under the system temp directory, created in the
 * constructor and deleted with all its contents in the destructor. WriteFile and ReadFile move
 * whole files in binary mode.
 */
#pragma once
// A scratch folder removed with everything in it when the test ends.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace zarv::test {

class TempDir {
public:
    TempDir()
    {
        std::random_device rd;
        // Two random numbers are joined to keep parallel test processes from choosing the same
        // folder name.
        path_ = std::filesystem::temp_directory_path() / ("zarv-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir()
    {
        std::error_code ec;
        // Owner rights are restored on the top folder first, so a folder a test made read-only is
        // still removed; errors land in ec and are ignored, so the destructor never throws.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& p, const std::string& content)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string ReadFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    // Yields an empty string when the file cannot be opened.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace zarv::test
