#pragma once
// The resolver control tool's command lines and the texts exchanged with it, and the parsing
// of the DynamicForwardZones setting. Pure functions, safe from any thread.
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zarv::unbound {

// Command lines as argument vectors: tool, "-c", conf, then the command and its arguments.
// A server list is handed over as one argument per server.
std::vector<std::string> BaseCommand(const std::string& tool, const std::string& conf);
std::vector<std::string> ForwardAddCommand(const std::string& tool, const std::string& conf, const std::string& zone,
                                           const std::string& servers);
std::vector<std::string> ForwardRemoveCommand(const std::string& tool, const std::string& conf, const std::string& zone);
std::vector<std::string> ListForwardsCommand(const std::string& tool, const std::string& conf);
std::vector<std::string> InterfacesCommand(const std::string& tool, const std::string& conf);

// Whether an argument after the command word starts with "-": the tool would take it for an
// option of its own (another configuration or control server) wherever it stands.
bool HasOptionLikeArgument(const std::vector<std::string>& command);

// Zone names of a forward listing: the first word of every line.
std::vector<std::string> ForwardZoneNames(const std::string& listing);

// The interface listing, trimmed, split at every "\n" and every "\r". Empty for output that is
// empty or only white space.
std::vector<std::string> SplitInterfaceList(const std::string& output);

// zone -> servers.
using ZoneServers = std::map<std::string, std::set<std::string>>;
// pattern -> zones.
using DynamicZones = std::map<std::string, ZoneServers>;

// Entries "zone@pattern-server,server"; malformed ones (not exactly one "@", not exactly one "-"
// after it) are skipped. Entries with the same pattern and zone merge their servers.
DynamicZones ParseDynamicForwardZones(const std::set<std::string>& entries);

// The zones of every pattern that matches the whole address, merged. Patterns that are not
// valid regular expressions are skipped and named in `badPatterns`.
ZoneServers SelectDynamicForwardZones(const DynamicZones& zones, const std::string& externalIp,
                                      std::vector<std::string>* badPatterns = nullptr);

// The elements joined with single spaces.
std::string JoinWithSpaces(const std::set<std::string>& items);
std::string JoinWithSpaces(const std::vector<std::string>& items);

} // namespace zarv::unbound
