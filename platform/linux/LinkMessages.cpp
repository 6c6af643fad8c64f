#include "platform/linux/LinkMessages.h"

#include "platform/TextConv.h"
#include "platform/linux/NetlinkFraming.h"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace zarv::platform {

namespace {

// Attribute walk over [data, data+size): calls f(type, payload, length); false when malformed.
template <typename F>
bool WalkAttributes(const uint8_t* data, size_t size, F&& f)
{
    size_t pos = 0;
    while (pos + sizeof(rtattr) <= size) {
        rtattr attr;
        std::memcpy(&attr, data + pos, sizeof attr);
        if (attr.rta_len < sizeof(rtattr) || pos + attr.rta_len > size)
            return false;
        f(static_cast<unsigned>(attr.rta_type & NLA_TYPE_MASK), data + pos + RTA_LENGTH(0), attr.rta_len - RTA_LENGTH(0));
        pos += RTA_ALIGN(attr.rta_len);
    }
    return true;
}

std::string AttrString(const uint8_t* p, size_t len)
{
    const void* zero = std::memchr(p, 0, len);
    return std::string(reinterpret_cast<const char*>(p), zero ? static_cast<const uint8_t*>(zero) - p : len);
}

bool ParseLink(const uint8_t* payload, size_t len, LinkRecord& link, std::string& problem)
{
    if (len < sizeof(ifinfomsg)) {
        problem = "link message shorter than its header";
        return false;
    }
    ifinfomsg info;
    std::memcpy(&info, payload, sizeof info);
    link.index = info.ifi_index;
    link.type = info.ifi_type;
    link.flags = info.ifi_flags;
    const size_t attrOffset = NLMSG_ALIGN(sizeof(ifinfomsg));
    if (attrOffset > len)
        return true;
    bool nestedOk = true;
    bool ok = WalkAttributes(payload + attrOffset, len - attrOffset, [&](unsigned type, const uint8_t* p, size_t n) {
        switch (type) {
        case IFLA_IFNAME: link.name = AttrString(p, n); break;
        case IFLA_ADDRESS: link.address.assign(p, p + n); break;
        case IFLA_PERM_ADDRESS: link.permAddress.assign(p, p + n); break;
        case IFLA_LINKINFO:
            nestedOk = nestedOk && WalkAttributes(p, n, [&](unsigned t, const uint8_t* q, size_t m) {
                if (t == IFLA_INFO_KIND)
                    link.kind = AttrString(q, m);
            });
            break;
        default: break;
        }
    });
    if (!ok || !nestedOk) {
        problem = "link attribute overruns its message";
        return false;
    }
    return true;
}

bool AllZero(const std::vector<uint8_t>& bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

std::string HexAddress(const std::vector<uint8_t>& bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        if (!out.empty())
            out += ':';
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    return out;
}

} // namespace

bool ParseLinkDump(const uint8_t* data, size_t size, uint32_t seq, LinkDumpChunk& out, std::string& problem)
{
    bool linksOk = true;
    const bool walked = linuxos::WalkNetlinkMessages(
        data, size, problem, [&](const nlmsghdr& hdr, const uint8_t* payload, size_t payloadLen) {
            if (hdr.nlmsg_seq != seq)
                return true;
            if (linuxos::EndsDump(hdr, payload, payloadLen, out.error)) {
                out.done = true;
                return false;
            }
            if (hdr.nlmsg_type == RTM_NEWLINK) {
                LinkRecord link;
                if (!ParseLink(payload, payloadLen, link, problem)) {
                    linksOk = false;
                    return false;
                }
                out.links.push_back(std::move(link));
            }
            return true;
        });
    return walked && linksOk;
}

bool IsLoopback(const LinkRecord& link)
{
    return (link.flags & IFF_LOOPBACK) != 0 || link.type == ARPHRD_LOOPBACK;
}

std::wstring AdapterGuid(const LinkRecord& link, int addrAssignType)
{
    std::string identity;
    if (!link.permAddress.empty() && !AllZero(link.permAddress))
        identity = "mac:" + HexAddress(link.permAddress);
    else if (!link.address.empty() && !AllZero(link.address) && (addrAssignType == kAddrAssignPermanent || addrAssignType < 0))
        identity = "mac:" + HexAddress(link.address);
    else
        identity = "name:" + link.name;

    // A fixed namespace of our own keeps the GUIDs apart from other name-based UUIDs.
    static const boost::uuids::uuid ns = {{0x5a, 0x61, 0x72, 0x76, 0x2d, 0x6e, 0x65, 0x74, 0x2d, 0x61, 0x64,
                                           0x61, 0x70, 0x74, 0x65, 0x72}};
    boost::uuids::name_generator_sha1 gen(ns);
    std::string text = boost::uuids::to_string(gen(identity));
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text::Utf8ToWide("{" + text + "}");
}

std::wstring AdapterDescription(const LinkRecord& link, const std::string& driver)
{
    if (link.kind == "tun" || driver == "tun")
        return L"TUN/TAP virtual adapter";
    if (!driver.empty())
        return text::Utf8ToWide(driver);
    if (!link.kind.empty())
        return text::Utf8ToWide(link.kind);
    return L"network interface";
}

} // namespace zarv::platform
