/*
 * Reports the resolver's listening addresses and installs its forward zones through the operator.
 * The root zone goes to the configured resolvers, and dynamic zones are chosen by the external
 * address. The reverse zones, and optionally the machine's domain, go to the machine's DNS servers
 * with the resolver's own addresses removed. The result is logged.
 */
#include "service/redirect/EventHandlerUnbound.h"

#include "common/config/Logging.h"
#include "platform/TextConv.h"
#include "service/redirect/UnboundText.h"

#include <boost/algorithm/string/trim.hpp>

#include <set>

using namespace zarv::unbound;

namespace {
const char* const kDefaultResolverAddress = "127.0.0.3";
}

CEventHandlerUnbound::CEventHandlerUnbound(CSettingsPtr settings, const zarv::platform::Facilities& facilities,
                                           NetworkParamsSource networkParams)
    : CEventHandlerUnbound(std::make_shared<CUnboundOperator>(facilities), std::move(settings), std::move(networkParams))
{
}

CEventHandlerUnbound::CEventHandlerUnbound(CUnboundOperatorPtr op, CSettingsPtr settings,
                                           NetworkParamsSource networkParams)
    : operator_(std::move(op)), settings_(std::move(settings)), networkParams_(std::move(networkParams))
{
}

std::vector<std::string> CEventHandlerUnbound::GetResolverAddresses()
{
    std::vector<std::string> addresses;
    // A failed query gives an empty list; a successful query with no interfaces gives the default
    // address.
    if (operator_->GetInterfaces(addresses) && addresses.empty())
        addresses.push_back(kDefaultResolverAddress);
    return addresses;
}

void CEventHandlerUnbound::ConfigureForwards(const std::string& externalIp)
{
    if (settings_) {
        // The root zone "." sends every name that no narrower zone matches to the configured
        // resolver list.
        operator_->ForwardAdd(".", JoinWithSpaces(settings_->GetDNSResolverList()));

        std::vector<std::string> badPatterns;
        const auto zones = SelectDynamicForwardZones(ParseDynamicForwardZones(settings_->GetDynamicForwardZoneSet()),
                                                     externalIp, &badPatterns);
        // Invalid patterns are only logged; the valid zones are still added.
        for (const auto& pattern : badPatterns)
            ZLOG(warning) << "Invalid DynamicForwardZones pattern: " << pattern;
        for (const auto& [zone, servers] : zones)
            operator_->ForwardAdd(zone, JoinWithSpaces(servers));
    }

    const std::shared_ptr<zarv::platform::NetworkParams> params = networkParams_ ? networkParams_() : nullptr;
    // Without a parameter source or parameters, only the settings' forwards are installed.
    if (!params)
        return;
    std::set<std::string> dnsServers(params->dnsServers.begin(), params->dnsServers.end());
    // Once the adapters point at the resolver, the machine's servers are the resolver itself;
    // forwarding the reverse zones there would send its queries round in a loop.
    if (!dnsServers.empty())
        for (const auto& own : GetResolverAddresses())
            dnsServers.erase(own);
    // When only the resolver's own addresses were listed, no reverse or domain zones are added.
    if (!dnsServers.empty()) {
        const std::string servers = JoinWithSpaces(dnsServers);
        operator_->ForwardAdd("in-addr.arpa", servers);
        operator_->ForwardAdd("ip6.arpa", servers);
        // The domain is forwarded only when the setting is on and the machine has a domain name.
        if (settings_ && settings_->IsForwardDomain() && !params->domainName.empty())
            operator_->ForwardAdd(params->domainName, servers);
    }
    const std::string listing = boost::trim_copy(zarv::text::WideToUtf8(operator_->ListForwards()));
    ZLOG(info) << "Forward information: " << listing;
}
