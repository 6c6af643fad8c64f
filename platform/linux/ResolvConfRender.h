#pragma once
// Composing the resolver configuration file while adapters have static DNS servers, and the
// record of the automatic configuration kept to put back afterwards. Pure functions; safe
// from any thread.
#include <optional>
#include <string>
#include <vector>

namespace zarv::platform {

// First line of every file we write; a file without it is the system's automatic configuration.
extern const char kResolvConfMarker[];

bool IsRenderedResolvConf(const std::string& content);

// The file for `servers` (in order, at least one): our marker, the automatic configuration's
// own lines except its "nameserver" lines (search domains and options stay), then the servers.
std::string RenderResolvConf(const std::string& automatic, const std::vector<std::string>& servers);

// Servers in a stored list, split at commas and spaces; empty parts and repeats dropped,
// appended to `out`.
void AppendServerTokens(const std::string& list, std::vector<std::string>& out);

// What was at the file's place before we wrote it: a file with content, a symbolic link, or
// nothing.
struct SavedResolvConf {
    enum Kind { File, Symlink, Missing } kind = Missing;
    std::string data; // the content, or the link target
};
std::string EncodeSavedResolvConf(const SavedResolvConf& saved);
std::optional<SavedResolvConf> DecodeSavedResolvConf(const std::string& text);

} // namespace zarv::platform
