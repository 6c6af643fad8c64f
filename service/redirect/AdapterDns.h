#pragma once
// Changing and restoring one adapter's DNS servers, with the backup of the adapter's own
// servers kept beside its TCP/IP parameters ("DnsBackup") so that a restart of the service or
// the machine can still restore them; and the list of the machine's adapters.
// SetAdapterDns and RevertAdapterDns run on the event executor's thread under its execution
// lock; GetAdapters runs on the adapter monitor's thread. None of them keeps state in memory.
#include "common/net/NetworkDynamicInfo.h"
#include "platform/Facilities.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Listening addresses of the local resolver (dotted IPv4 text), asked of its owner when needed;
// empty when the resolver cannot say.
using ResolverAddressSource = std::function<std::vector<std::string>()>;

// Points the adapter at `first` and `second` (empty: no server). With `backup` set, the
// adapter's current "NameServer" is saved as "DnsBackup" first unless a backup exists.
// 0 on success, otherwise a Windows or WMI code.
uint32_t SetAdapterDns(const zarv::platform::Facilities& platform, const CAdapterInfo& adapter, const std::wstring& first,
                       const std::wstring& second, bool backup);

// Restores the servers saved in "DnsBackup" and deletes the backup. The local resolver's own
// addresses are left out of the restored list; when it cannot name them, its default address
// "127.0.0.3" still is. 0 on success; 2 when there is no backup.
uint32_t RevertAdapterDns(const zarv::platform::Facilities& platform, const CAdapterInfo& adapter,
                          const ResolverAddressSource& resolverAddresses);

// The adapters that have a connection name, keyed by GUID. Empty when they cannot be listed.
AdapterMap GetAdapters(const zarv::platform::Facilities& platform);
// The same, telling a failed listing (false, logged, `out` untouched) from a machine without
// adapters (true, `out` empty).
bool GetAdapters(const zarv::platform::Facilities& platform, AdapterMap& out);

bool HasDnsBackup(const zarv::platform::Facilities& platform, const std::wstring& guid);
uint32_t ReadDnsBackup(const zarv::platform::Facilities& platform, const std::wstring& guid, std::wstring& text);
// The adapter's static servers as stored; empty when the value or the key is missing.
std::wstring ReadNameServer(const zarv::platform::Facilities& platform, const std::wstring& guid);

// Splits a stored server list at commas and spaces. A leading separator gives an empty first
// part; a run of separators (", ") separates once.
std::vector<std::wstring> SplitServerList(const std::wstring& text);
