/*
 * Builds the control tool's argument vectors, each starting with the tool, -c and the
 * configuration file, parses the tool's text output, and turns the settings' dynamic forward
 * entries into zone and server sets selected by matching the external address.
 */
#include "service/redirect/UnboundText.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/regex.hpp>

namespace zarv::unbound {

namespace {

std::vector<std::string> SplitAt(const std::string& text, const char* separators)
{
    std::vector<std::string> parts;
    // Separators are not merged: "a  b" split at a space gives "a", an empty part and "b".
    boost::split(parts, text, boost::is_any_of(separators), boost::token_compress_off);
    return parts;
}

} // namespace

std::vector<std::string> BaseCommand(const std::string& tool, const std::string& conf)
{
    return {tool, "-c", conf};
}

std::vector<std::string> ForwardAddCommand(const std::string& tool, const std::string& conf, const std::string& zone,
                                           const std::string& servers)
{
    auto cmd = BaseCommand(tool, conf);
    cmd.push_back("forward_add");
    cmd.push_back(zone);
    for (const auto& s : SplitAt(servers, " ")) {
        if (!s.empty())
            cmd.push_back(s);
    }
    return cmd;
}

std::vector<std::string> ForwardRemoveCommand(const std::string& tool, const std::string& conf, const std::string& zone)
{
    auto cmd = BaseCommand(tool, conf);
    cmd.push_back("forward_remove");
    cmd.push_back(zone);
    return cmd;
}

std::vector<std::string> ListForwardsCommand(const std::string& tool, const std::string& conf)
{
    auto cmd = BaseCommand(tool, conf);
    cmd.push_back("list_forwards");
    return cmd;
}

std::vector<std::string> InterfacesCommand(const std::string& tool, const std::string& conf)
{
    auto cmd = BaseCommand(tool, conf);
    cmd.push_back("get_option");
    cmd.push_back("interface");
    return cmd;
}

bool HasOptionLikeArgument(const std::vector<std::string>& command)
{
    // tool, "-c", conf, command word, then its arguments
    for (size_t i = 4; i < command.size(); ++i) {
        if (!command[i].empty() && command[i][0] == '-')
            return true;
    }
    return false;
}

std::vector<std::string> ForwardZoneNames(const std::string& listing)
{
    std::vector<std::string> zones;
    // Each line's first space-separated word is its zone; a line that starts with a space has an
    // empty first word and is skipped.
    for (const auto& line : SplitAt(boost::trim_copy(listing), "\n")) {
        const auto words = SplitAt(line, " ");
        if (!words.empty() && !words[0].empty())
            zones.push_back(words[0]);
    }
    return zones;
}

std::vector<std::string> SplitInterfaceList(const std::string& output)
{
    const std::string trimmed = boost::trim_copy(output);
    if (trimmed.empty())
        return {};
    // Split at either carriage return or line feed after whitespace at both ends is removed; blank
    // output gives no interfaces.
    return SplitAt(trimmed, "\r\n");
}

DynamicZones ParseDynamicForwardZones(const std::set<std::string>& entries)
{
    DynamicZones result;
    for (const auto& entry : entries) {
        const auto zoneAndRest = SplitAt(entry, "@");
        if (zoneAndRest.size() != 2)
            continue;
        const auto patternAndServers = SplitAt(zoneAndRest[1], "-");
        if (patternAndServers.size() != 2)
            continue;
        // Entries sharing pattern and zone merge their servers into one set.
        auto& servers = result[patternAndServers[0]][zoneAndRest[0]];
        for (const auto& s : SplitAt(patternAndServers[1], ","))
            servers.insert(s);
    }
    return result;
}

ZoneServers SelectDynamicForwardZones(const DynamicZones& zones, const std::string& externalIp,
                                      std::vector<std::string>* badPatterns)
{
    ZoneServers selected;
    for (const auto& [pattern, zoneMap] : zones) {
        bool matches = false;
        try {
            // The whole address must match; a pattern that does not compile is recorded when a
            // list is given and otherwise ignored.
            matches = boost::regex_match(externalIp, boost::regex(pattern, boost::regex::perl));
        } catch (const std::exception&) {
            if (badPatterns)
                badPatterns->push_back(pattern);
        }
        if (!matches)
            continue;
        // A zone under several matching patterns gets the union of their servers.
        for (const auto& [zone, servers] : zoneMap)
            selected[zone].insert(servers.begin(), servers.end());
    }
    return selected;
}

std::string JoinWithSpaces(const std::set<std::string>& items)
{
    // A set joins in its sorted order.
    return boost::algorithm::join(items, " ");
}

std::string JoinWithSpaces(const std::vector<std::string>& items)
{
    return boost::algorithm::join(items, " ");
}

} // namespace zarv::unbound
