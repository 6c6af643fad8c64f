/*
 * Prepares the unbound resolver as a service. It finds unbound's programs next to this module, on
 * PATH or in the usual sbin folders. It renders the configuration template with the machine root
 * in place of each @ROOT@ marker and writes the result atomically into the platform state folder.
 * It then registers a service that runs the daemon with that configuration. An existing
 * registration under the same name is deleted and created again, so the new command line takes
 * effect.
 */
#include "platform/ResolverService.h"

#include "platform/AtomicFile.h"
#include "platform/Machine.h"
#include "platform/TextConv.h"
#include "platform/linux/SmallFile.h"

#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace zarv::platform {

namespace fs = std::filesystem;

namespace {

const wchar_t* const kServiceName = L"unbound";

// Candidates are tried in this order: the module folder, its unbound subfolder, each PATH entry,
// then /usr/local/sbin, /usr/sbin and /sbin. The first executable regular file wins. When none
// matches, the bare name comes back, and RegisterResolverService treats a non-absolute result as
// not found.
fs::path FindProgram(const std::string& name)
{
    const fs::path here(text::WideToUtf8(ModuleDir()));
    std::vector<fs::path> candidates = {here / name, here / "unbound" / name};
    if (const char* path = std::getenv("PATH")) {
        std::istringstream in(path);
        for (std::string dir; std::getline(in, dir, ':');) {
            // Empty PATH entries are skipped rather than taken as the current folder.
            if (!dir.empty())
                candidates.push_back(fs::path(dir) / name);
        }
    }
    for (const char* dir : {"/usr/local/sbin", "/usr/sbin", "/sbin"})
        candidates.push_back(fs::path(dir) / name);
    for (const auto& c : candidates) {
        if (::access(c.c_str(), X_OK) == 0 && fs::is_regular_file(c))
            return c;
    }
    return fs::path(name);
}

fs::path ResolverStateDir()
{
    return PlatformStateDir() / "unbound";
}

std::string RootText()
{
    // Trailing slashes are cut so that a marker followed by a slash does not give a double slash.
    // For example, "/srv/m/" becomes "/srv/m", and "/" becomes empty.
    std::string root = MachineRoot().lexically_normal().string();
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

} // namespace

ResolverPaths DefaultResolverPaths()
{
    ResolverPaths p;
    p.daemon = FindProgram("unbound");
    p.tool = FindProgram("unbound-control");
    p.conf = ResolverStateDir() / "service.conf";
    p.control = ResolverStateDir() / "control.sock";
    return p;
}

fs::path FindResolverConfTemplate()
{
    const fs::path here(text::WideToUtf8(ModuleDir()));
    // Only the module folder and its unbound subfolder are searched. An empty path means no
    // template was found.
    for (const auto& c : {here / "service.conf", here / "unbound" / "service.conf"}) {
        std::error_code ec;
        if (fs::is_regular_file(c, ec))
            return c;
    }
    return {};
}

// Replaces each @ROOT@ in turn, copying the text between hits. For example, "dir: @ROOT@/var" with
// root "/m" becomes "dir: /m/var". The inserted root is never rescanned, because pos moves past
// the marker in templ.
std::string RenderResolverConf(const std::string& templ, const std::string& root)
{
    static const std::string kMarker = "@ROOT@";
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const auto hit = templ.find(kMarker, pos);
        // On the last pass, a length of npos copies the rest of the template.
        out.append(templ, pos, hit == std::string::npos ? std::string::npos : hit - pos);
        if (hit == std::string::npos)
            break;
        out += root;
        pos = hit + kMarker.size();
    }
    return out;
}

bool RegisterResolverService(IServiceManager* scm, const fs::path& confTemplate, std::string& error)
{
    std::string text;
    if (!linuxos::ReadSmallFile(confTemplate, text)) {
        error = "cannot read " + confTemplate.string();
        return false;
    }

    const ResolverPaths paths = DefaultResolverPaths();
    // The daemon is checked before anything is written to disk.
    if (!paths.daemon.is_absolute()) {
        error = "the resolver program unbound was not found";
        return false;
    }
    std::error_code ec;
    fs::create_directories(ResolverStateDir(), ec);
    if (ec) {
        error = "cannot create " + ResolverStateDir().string() + ": " + ec.message();
        return false;
    }
    // The configuration is written before the service manager is checked, so a null scm still
    // leaves an updated service.conf behind.
    if (!WriteFileAtomically(paths.conf, RenderResolverConf(text, RootText()), error))
        return false;

    if (scm == nullptr) {
        error = "cannot open the service manager";
        return false;
    }
    ServiceConfig config;
    config.name = kServiceName;
    config.displayName = L"Unbound DNS resolver";
    config.argv = {paths.daemon.string(), "-d", "-c", paths.conf.string()};
    config.readiness = "socket:" + paths.control.string();
    config.startWaitHint = 10000;
    config.stopWaitHint = 500;
    uint32_t err = scm->CreateService(config);
    // Deleting and creating again replaces an older definition, such as one with another daemon
    // path. A failing delete or second create is reported with its code.
    if (err == kErrorServiceExists) {
        err = scm->DeleteService(kServiceName);
        if (err == 0)
            err = scm->CreateService(config);
    }
    if (err != 0) {
        error = "cannot register the service unbound: " + std::to_string(err);
        return false;
    }
    return true;
}

} // namespace zarv::platform
