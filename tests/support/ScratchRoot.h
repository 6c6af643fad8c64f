#pragma once
// A temporary machine root for one test: OSN_ZARV_ROOT points at a fresh folder while the
// object lives; the folder and everything below it is removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace zarv::test {

// Puts OSN_ZARV_ROOT back as it was when the object was made.
class RootEnvGuard {
public:
    RootEnvGuard()
    {
        if (const char* old = std::getenv("OSN_ZARV_ROOT")) {
            hadOld_ = true;
            old_ = old;
        }
    }
    ~RootEnvGuard()
    {
        if (hadOld_)
            ::setenv("OSN_ZARV_ROOT", old_.c_str(), 1);
        else
            ::unsetenv("OSN_ZARV_ROOT");
    }
    RootEnvGuard(const RootEnvGuard&) = delete;
    RootEnvGuard& operator=(const RootEnvGuard&) = delete;

private:
    bool hadOld_ = false;
    std::string old_;
};

class ScratchRoot {
public:
    ScratchRoot()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zarv-root-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
        ::setenv("OSN_ZARV_ROOT", path_.c_str(), 1);
    }
    ~ScratchRoot()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchRoot(const ScratchRoot&) = delete;
    ScratchRoot& operator=(const ScratchRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    RootEnvGuard env_; // restored after the folder is gone
    std::filesystem::path path_;
};

} // namespace zarv::test
