#pragma once
// Reading the resolver configuration file's text into the machine's network parameters.
// Pure functions, safe from any thread; the file is read by GetNetworkParamsInfo.
#include "platform/NetworkParams.h"

#include <string>

namespace zarv::platform {

// systemd-resolved's local stub; a file naming it says nothing about the real servers.
inline constexpr const char* kResolvedStubAddress = "127.0.0.53";

// The IPv4 "nameserver" entries in file order (the list the home platform reports holds IPv4
// servers only; IPv6 and malformed entries are skipped) and the DNS domain: the last "domain"
// line's value, or else the first entry of the last "search" line. Lines starting with '#'
// or ';' are comments.
NetworkParams ParseResolvConf(const std::string& text);

// Whether the configuration points at systemd-resolved's stub.
bool UsesResolvedStub(const NetworkParams& params);

// Dotted-decimal IPv4 text: four parts of 1-3 digits, each at most 255.
bool IsDottedIpv4(const std::string& text);

} // namespace zarv::platform
