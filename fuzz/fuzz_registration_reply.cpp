// Feeds arbitrary reply bodies to the registration reply reading. Properties: it never throws,
// a refusal is never ok, and an ok result comes only from a reply that parsed.
#include "service/provision/RegisterUser.h"

#include "FuzzCheck.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using zarv::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string reply(reinterpret_cast<const char*>(data), size);
    RegistrationResult r;
    try {
        r = RegistrationResultFromReply(reply);
    } catch (...) {
        std::abort();
    }
    Check(r.method == "account_user_add_from_zarv");
    if (reply.find("\"result\":false") != std::string::npos || reply.find("\"result\":null") != std::string::npos ||
        reply.find("\"error\":") != std::string::npos || reply.empty())
        Check(!r.ok);
    if (r.ok)
        Check(r.errorDetails.empty());
    else
        Check(r.id.empty() && r.name.empty() && !r.errorDetails.empty());
    // Whatever the texts, the body we send holds no raw control character.
    for (unsigned char c : RegistrationBody(reply, "A", reply, reply))
        Check(c >= 0x20 && c != 0x7F);
    return 0;
}
