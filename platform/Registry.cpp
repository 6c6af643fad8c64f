/*
 * Turns GetString's size protocol into one whole-string read.
 */
#include "platform/Registry.h"

#include "platform/WinError.h"

namespace zarv::platform {

uint32_t QueryString(IRegistryKey& key, const std::wstring& name, std::wstring& text)
{
    text.clear();
    std::wstring buffer;
    uint32_t size = 0;
    uint32_t rc;
    // The first call passes a null buffer and size 0; each 234 resizes to the count asked for and
    // retries.
    while ((rc = key.GetString(name, buffer.empty() ? nullptr : buffer.data(), size)) == kErrorMoreData)
        buffer.assign(size, L'\0');
    // Assigning from c_str drops the counted terminating zero.
    if (rc == kErrorSuccess)
        text.assign(buffer.c_str());
    return rc;
}

} // namespace zarv::platform
