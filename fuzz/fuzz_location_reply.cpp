// Feeds arbitrary reply bodies and status codes to the location reply reading. Properties: a
// usable key is one line that config.ini stores and the next request sends back unchanged (no
// control character, no double quote, no outer blank), and detail comes only with a usable key.
#include "common/config/Settings.h"
#include "service/reach/LocationKeyObtain.h"

#include "FuzzCheck.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using zarv::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static const int statuses[] = {200, 202, 404, 500, 0, 204};
    const int status = statuses[data[0] % 6];
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string refusal;
    const CLocationKey key = LocationKeyFromReply(body, status, "zarv.example", refusal);
    Check(key.statusCode == status && key.server == "zarv.example");
    Check(key.key.find('\n') == std::string::npos && key.detail.find('\n') == std::string::npos);
    Check(body.compare(0, key.key.size(), key.key) == 0 || key.key.empty());
    if (!key.IsValid()) {
        Check(key.detail.empty());
        return 0;
    }
    Check(refusal.empty());
    for (unsigned char c : key.key)
        Check(c >= 0x20 && c != 0x7F && c != '"');
    Check(key.key.front() != ' ' && key.key.back() != ' ');
    const std::string command = VexalCommand(key.key, "10.0.0.5");
    Check(command == "17; v=\"" + key.key + "0A000005\"");
    return 0;
}
