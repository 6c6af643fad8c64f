#pragma once
// Editor that sets the adapter's DNS search order through the system management interface.
// Runs on the caller's thread.
#include "service/redirect/NetworkEditor.h"

class CNetworkEditorWmi : public CNetworkEditor {
public:
    using CNetworkEditor::CNetworkEditor;
    uint32_t SetDns(const std::wstring& guid, const std::wstring& first, const std::wstring& second) override;
};
