#pragma once
// Editor that writes the adapter's "NameServer" registry value directly and has the stack
// reread it. Runs on the caller's thread.
#include "service/redirect/NetworkEditor.h"

class CNetworkEditorReg : public CNetworkEditor {
public:
    using CNetworkEditor::CNetworkEditor;
    uint32_t SetDns(const std::wstring& guid, const std::wstring& first, const std::wstring& second) override;
};
