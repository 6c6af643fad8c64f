/*
 * Shared apply step of the DNS editors.
 */
#include "service/redirect/NetworkEditor.h"

uint32_t CNetworkEditor::ApplyAndFlush(const std::wstring& guid)
{
    // A failed notification returns its code and skips the cache flush.
    if (uint32_t rc = platform_.tcpipStack->NotifyConfigChange(guid); rc != 0)
        return rc;
    return platform_.tcpipStack->FlushResolverCache();
}
