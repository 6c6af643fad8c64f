/*
 * Routes each decoded message from a tray. A stop response ends that tray's session, and a status
 * query is answered on that tray's pipe with the settings first, then the status. A settings
 * message is compared key by key with the service's own settings: only application TrayType and
 * LogDebug, given as leaf values, can change them, and every other difference goes into one
 * warning. The owning service is looked up anew on every message through its weak reference.
 */
#include "service/tray_link/MessageServiceDispatcher.h"

#include "platform/Log.h"

#include <optional>
#include <string>
#include <vector>

namespace {

using Tree = CSettings::Tree;

// A key as the warning shows it: tray bytes never reach the log unfiltered.
std::string Printable(const std::string& text)
{
    std::string out;
    // Control and non-ASCII bytes become '?', and at most 64 bytes are kept: a 100-byte key prints
    // as its first 64 bytes plus "...".
    for (const char c : text.substr(0, 64))
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    return text.size() > 64 ? out + "..." : out;
}

std::optional<unsigned> TrayTypeValue(const std::string& text)
{
    // Only the exact texts "1" and "2" are accepted; "01", " 1" or "3" give no value, and the key
    // is then reported as ignored.
    if (text == "1" || text == "2")
        return static_cast<unsigned>(text[0] - '0');
    return std::nullopt;
}

std::optional<bool> BooleanValue(const std::string& text)
{
    // Only these four spellings are accepted; "True" or "yes" give no value.
    if (text == "1" || text == "true")
        return true;
    if (text == "0" || text == "false")
        return false;
    return std::nullopt;
}

// The node named `key` directly below `tree`, by exact name (no path splitting at dots).
const Tree* Child(const Tree& tree, const std::string& key)
{
    const auto it = tree.find(key);
    // Null for an absent key, so a section or key the service lacks counts as a difference.
    return it == tree.not_found() ? nullptr : &it->second;
}

} // namespace

CMessageServiceDispatcher::CMessageServiceDispatcher(std::weak_ptr<ITrayLinkService> owner) : service(std::move(owner)) {}

void CMessageServiceDispatcher::Dispatch(uint32_t sessionId, const CMessageBase& message)
{
    const std::shared_ptr<ITrayLinkService> owner = service.lock();
    if (!owner)
        return;
    const std::shared_ptr<ITrayMessenger> messenger = owner->GetTrayMessenger();
    switch (message.type) {
    case MSG_STOP_RESPONSE:
        ZLOG(info) << "Response of CMessageBase::MSG_STOP";
        // The tray's reply to MSG_STOP: its session thread is stopped, which ends its read loop
        // and removes its entry.
        if (messenger)
            messenger->StopSession(sessionId);
        break;
    case MSG_QUERY_INFO:
        if (messenger) {
            if (const CSettingsPtr settings = owner->GetSettings())
                messenger->SendTo(sessionId, CMessageBase(settings));
            CNetworkDynamicInfoPtr snapshot;
            int32_t status = 0;
            if (owner->GetTrayStatus(snapshot, status))
                messenger->SendTo(sessionId, CMessageBase(snapshot, status));
        }
        ZLOG(info) << "Replay of CMessageBase::MSG_QUERY_INFO";
        break;
    case MSG_MODIFY_SETTINGS:
        // A null payload is reported as "no settings payload", and nothing is changed.
        TakeOverTraySettings(sessionId, message.DataAs<CSettings>(), owner->GetSettings());
        ZLOG(info) << "Notify all of sessions about CMessageBase::MSG_MODIFY_SETTINGS";
        break;
    default:
        break; // the service's own messages coming back, or unknown codes
    }
}

void CMessageServiceDispatcher::TakeOverTraySettings(uint32_t sessionId, const CSettingsPtr& received,
                                                     const CSettingsPtr& own)
{
    std::vector<std::string> ignored;
    std::optional<unsigned> trayType;
    std::optional<bool> logDebug;
    if (!received) {
        ignored.push_back("no settings payload");
    } else {
        // The tray sends back the whole object it was given: only what differs from the
        // service's own settings is an attempt to change it.
        const Tree theirs = received->GetTree();
        // Without own settings every section and key counts as different, and the path is always
        // reported.
        const Tree mine = own ? own->GetTree() : Tree();
        if (!own || received->GetConfigPath() != own->GetConfigPath())
            ignored.push_back("path");
        for (const auto& section : theirs) {
            const Tree* mySection = Child(mine, section.first);
            if (!mySection || mySection->data() != section.second.data())
                ignored.push_back(Printable(section.first));
            for (const auto& key : section.second) {
                // The accepted keys must be leaves with no child nodes. Their value is taken even
                // when it equals the service's; the comparison further down decides whether
                // anything is saved.
                if (section.first == zarv::keys::kApplicationSection && key.first == zarv::keys::kTrayType &&
                    key.second.empty()) {
                    if (!(trayType = TrayTypeValue(key.second.data())))
                        ignored.push_back(Printable(section.first + "." + key.first));
                    continue;
                }
                if (section.first == zarv::keys::kApplicationSection && key.first == zarv::keys::kLogDebug &&
                    key.second.empty()) {
                    if (!(logDebug = BooleanValue(key.second.data())))
                        ignored.push_back(Printable(section.first + "." + key.first));
                    continue;
                }
                // Any other key is reported unless the service has the same key with an equal
                // subtree.
                const Tree* myKey = mySection ? Child(*mySection, key.first) : nullptr;
                if (!myKey || !(*myKey == key.second))
                    ignored.push_back(Printable(section.first + "." + key.first));
            }
        }
    }
    if (!ignored.empty()) {
        std::string what;
        // At most eight names are listed: eleven ignored entries print the first eight followed by
        // " and 3 more".
        for (size_t i = 0; i < ignored.size() && i < 8; ++i)
            what += (i ? ", " : "") + ignored[i];
        if (ignored.size() > 8)
            what += " and " + std::to_string(ignored.size() - 8) + " more";
        ZLOG(warning) << "Settings from the tray of session " << sessionId << " ignored: " << what;
    }
    // Without own settings nothing can be taken over, but the warning above is still logged.
    if (!own)
        return;
    // Only a real change is written: the file watch then sends the new settings to every tray.
    bool changed = false;
    if (trayType && *trayType != own->GetTrayType()) {
        own->SetTrayType(*trayType);
        changed = true;
    }
    if (logDebug && *logDebug != own->IsLogDebug()) {
        own->SetLogDebug(*logDebug);
        changed = true;
    }
    if (changed)
        own->Save();
}
