/*
 * Reads the text of the resolver configuration file line by line into network parameters, keeping
 * only well-formed IPv4 nameservers and the DNS domain.
 */
#include "platform/linux/ResolvConf.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace zarv::platform {

namespace {

std::vector<std::string> Words(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

} // namespace

bool IsDottedIpv4(const std::string& text)
{
    int parts = 0;
    size_t i = 0;
    while (true) {
        size_t digits = 0;
        unsigned value = 0;
        // At most four digits are taken, so a part such as "1234" stops with digits at 4 and is
        // refused below rather than overflowing value.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        ++parts;
        if (i == text.size())
            return parts == 4;
        // A fifth part is refused here, so "1.2.3.4.5" fails, and a trailing dot fails on the next
        // pass with zero digits.
        if (text[i] != '.' || parts == 4)
            return false;
        ++i;
    }
}

NetworkParams ParseResolvConf(const std::string& text)
{
    NetworkParams params;
    std::string domain;
    std::string firstSearch;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> words = Words(line);
        // Words are never empty, so words[0][0] is in range; a keyword without a value is skipped
        // too.
        if (words.size() < 2 || words[0][0] == '#' || words[0][0] == ';')
            continue;
        if (words[0] == "nameserver") {
            if (IsDottedIpv4(words[1]))
                params.dnsServers.push_back(words[1]);
        } else if (words[0] == "domain") {
            // Each later "domain" or "search" line overwrites the earlier one, so the last line of
            // each wins.
            domain = words[1];
        } else if (words[0] == "search") {
            firstSearch = words[1];
        }
    }
    params.domainName = domain.empty() ? firstSearch : domain;
    return params;
}

bool UsesResolvedStub(const NetworkParams& params)
{
    return std::find(params.dnsServers.begin(), params.dnsServers.end(), kResolvedStubAddress) !=
           params.dnsServers.end();
}

} // namespace zarv::platform
