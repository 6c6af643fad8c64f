// Feeds arbitrary datagrams to the DNS message parser as the query client and the stand-in
// cloud meet them: as a reply to "-.-", and as a query the cloud answers. A reply built for a
// parsed query must parse back with the same question.
#include "platform/linux/DnsMessage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace zarv::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    DnsMessage m;
    const DnsParse parsed = ParseDnsMessage(data, size, m);
    if (parsed == DnsParse::BadHeader)
        return 0;
    if (parsed == DnsParse::Ok && AnswersQuery(m, m.id, "-.-", kDnsTypeA)) {
        std::string address;
        FirstARecord(m, address);
    }
    if (m.questions.size() == 1) {
        const std::string reply =
            BuildDnsReply(m, 0, {MakeDnsCnameRecord(m.questions[0].name, "alias.zarv.example", 5),
                                 MakeDnsARecord(m.questions[0].name, "192.0.2.1", 5)},
                          true);
        DnsMessage back;
        if (ParseDnsMessage(reply, back) != DnsParse::Ok || back.id != m.id || back.questions.size() != 1 ||
            !SameDnsName(back.questions[0].name, m.questions[0].name) || back.questions[0].type != m.questions[0].type ||
            back.answers.size() != 2)
            std::abort();
    }
    return 0;
}
