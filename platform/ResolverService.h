#pragma once
// Where the local resolver's programs and configuration live, and its registration as the
// service "unbound" in the machine's service manager. Safe from any thread.
#include "platform/ServiceManager.h"

#include <filesystem>
#include <string>

namespace zarv::platform {

struct ResolverPaths {
    std::filesystem::path daemon;  // the resolver program
    std::filesystem::path tool;    // its control tool
    std::filesystem::path conf;    // the configuration both are given with -c
    std::filesystem::path control; // the control socket named in that configuration
};

// The resolver's programs are looked up beside the running executable, then in its "unbound"
// folder, then on PATH and in the system program folders. The configuration is the one
// rendered at registration: <root>/var/lib/zarv-platform/unbound/service.conf.
ResolverPaths DefaultResolverPaths();

// The shipped configuration template: "service.conf" beside the running executable or in its
// "unbound" folder. Empty when neither exists.
std::filesystem::path FindResolverConfTemplate();

// Renders the template (every "@ROOT@" becomes the machine root without its trailing "/")
// into the configuration path and registers the service "unbound" running the resolver in the
// foreground with that configuration, ready once its control socket answers. An existing
// registration is replaced when the service is stopped. `scm` is the machine's service manager
// (null: it could not be opened). False with a reason in `error`.
bool RegisterResolverService(IServiceManager* scm, const std::filesystem::path& confTemplate, std::string& error);

// Text of a template with the machine root put in. Pure.
std::string RenderResolverConf(const std::string& templ, const std::string& root);

} // namespace zarv::platform
