#pragma once
// A temporary machine root for one test: OSN_ZARV_ROOT points at a fresh folder while the
// object lives; the folder and everything below it is removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace zarv::test {

class ScratchRoot {
public:
    ScratchRoot()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zarv-root-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
        if (const char* old = std::getenv("OSN_ZARV_ROOT")) {
            hadOld_ = true;
            old_ = old;
        }
        ::setenv("OSN_ZARV_ROOT", path_.c_str(), 1);
    }
    ~ScratchRoot()
    {
        if (hadOld_)
            ::setenv("OSN_ZARV_ROOT", old_.c_str(), 1);
        else
            ::unsetenv("OSN_ZARV_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchRoot(const ScratchRoot&) = delete;
    ScratchRoot& operator=(const ScratchRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool hadOld_ = false;
    std::string old_;
};

inline std::string ReadFileText(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFileText(const std::filesystem::path& p, const std::string& text)
{
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

} // namespace zarv::test
