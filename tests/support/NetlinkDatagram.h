#pragma once
// Builds netlink datagrams by hand, the way the kernel lays them out, for the tests of the
// netlink parsers and of the netlink socket.
#include <cstdint>
#include <cstring>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string>
#include <vector>

namespace zarv::test {

class NetlinkDatagram {
public:
    // Starts a message of `type` whose payload begins with the family header `header`
    // (ifinfomsg, ifaddrmsg, rtmsg); attributes follow until the next message.
    template <typename Header>
    void Message(uint16_t type, uint32_t seq, const Header& header, uint16_t flags = NLM_F_MULTI)
    {
        Start(type, seq, flags);
        Append(&header, sizeof header);
        Pad();
        Finish();
    }

    // Starts a message; for a link message (RTM_NEWLINK) its ifinfomsg is filled in.
    void Begin(uint16_t type, uint32_t seq, int index = 0, unsigned ifType = ARPHRD_ETHER, unsigned flags = 0)
    {
        if (type == RTM_NEWLINK) {
            ifinfomsg info{};
            info.ifi_index = index;
            info.ifi_type = static_cast<unsigned short>(ifType);
            info.ifi_flags = flags;
            Message(type, seq, info);
        } else {
            Start(type, seq, NLM_F_MULTI);
            Finish();
        }
    }

    void Error(uint32_t seq, int err)
    {
        nlmsgerr e{};
        e.error = err;
        Message(NLMSG_ERROR, seq, e);
    }

    // Sets flags (NLM_F_DUMP_INTR, say) on the message being built.
    void AddFlags(uint16_t flags)
    {
        nlmsghdr h;
        std::memcpy(&h, bytes_.data() + start_, sizeof h);
        h.nlmsg_flags = static_cast<uint16_t>(h.nlmsg_flags | flags);
        std::memcpy(bytes_.data() + start_, &h, sizeof h);
    }

    void Attr(uint16_t type, const void* data, size_t len)
    {
        rtattr a{};
        a.rta_type = type;
        a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
        Append(&a, sizeof a);
        Append(data, len);
        Pad();
        Finish();
    }
    void Str(uint16_t type, const std::string& s) { Attr(type, s.c_str(), s.size() + 1); }
    // The link kind, nested in IFLA_LINKINFO.
    void Kind(const std::string& kind)
    {
        std::vector<uint8_t> inner(RTA_LENGTH(kind.size() + 1));
        rtattr a{};
        a.rta_type = IFLA_INFO_KIND;
        a.rta_len = static_cast<unsigned short>(inner.size());
        std::memcpy(inner.data(), &a, sizeof a);
        std::memcpy(inner.data() + RTA_LENGTH(0), kind.c_str(), kind.size() + 1);
        inner.resize(RTA_ALIGN(inner.size()));
        Attr(IFLA_LINKINFO | NLA_F_NESTED, inner.data(), inner.size());
    }

    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    void Start(uint16_t type, uint32_t seq, uint16_t flags)
    {
        start_ = bytes_.size();
        nlmsghdr h{};
        h.nlmsg_type = type;
        h.nlmsg_seq = seq;
        h.nlmsg_flags = flags;
        Append(&h, sizeof h);
    }
    void Append(const void* p, size_t n)
    {
        const auto* b = static_cast<const uint8_t*>(p);
        bytes_.insert(bytes_.end(), b, b + n);
    }
    void Pad() { bytes_.resize(start_ + NLMSG_ALIGN(bytes_.size() - start_)); }
    void Finish()
    {
        const uint32_t len = static_cast<uint32_t>(bytes_.size() - start_);
        std::memcpy(bytes_.data() + start_, &len, sizeof len);
    }

    std::vector<uint8_t> bytes_;
    size_t start_ = 0;
};

// Address bytes for the attributes: an IPv4 address, and the IPv6 link-local fe80::<last>.
inline std::vector<uint8_t> Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return {a, b, c, d};
}
inline std::vector<uint8_t> LinkLocal6(uint8_t last)
{
    std::vector<uint8_t> v(16, 0);
    v[0] = 0xfe;
    v[1] = 0x80;
    v[15] = last;
    return v;
}

} // namespace zarv::test
