#pragma once
// Redirection's view of the local resolver: the address the adapters are pointed at, and the
// forward configuration installed when redirection starts (root zone to the configured
// resolvers, dynamic zones chosen by the external address, reverse zones and optionally the DNS
// domain to the network's DNS servers). Called under the event executor's execution lock.
#include "common/config/Settings.h"
#include "platform/NetworkParams.h"
#include "service/redirect/UnboundOperator.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class CEventHandlerUnbound {
public:
    // Where the machine's network parameters come from; a null result means unavailable.
    using NetworkParamsSource = std::function<std::shared_ptr<zarv::platform::NetworkParams>()>;

    // settings may be null (a handler that only answers GetResolverAddresses). The resolver
    // operator works with the machine's facilities. The network parameters come from the
    // machine unless a source is given; an empty source means they are unavailable.
    CEventHandlerUnbound(CSettingsPtr settings, const zarv::platform::Facilities& facilities,
                         NetworkParamsSource networkParams = zarv::platform::GetNetworkParamsInfo);
    CEventHandlerUnbound(CUnboundOperatorPtr op, CSettingsPtr settings, NetworkParamsSource networkParams);

    // The resolver's listening addresses; "127.0.0.3" when it listens on nothing it names;
    // empty when they could not be read.
    std::vector<std::string> GetResolverAddresses();

    // Installs the forward zones for this external address. Expects a running resolver
    // without forward zones.
    void ConfigureForwards(const std::string& externalIp);

    const CUnboundOperatorPtr& Operator() const { return operator_; }

private:
    CUnboundOperatorPtr operator_;
    CSettingsPtr settings_;
    NetworkParamsSource networkParams_;
};

using CEventHandlerUnboundPtr = std::shared_ptr<CEventHandlerUnbound>;
