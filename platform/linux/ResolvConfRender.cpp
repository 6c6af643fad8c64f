/*
 * Builds and recognises the resolver file written while DNS is redirected, splits stored server
 * lists, and turns the record of the file's prior state to and from text whose first line names
 * its kind.
 */
#include "platform/linux/ResolvConfRender.h"

#include <algorithm>

namespace zarv::platform {

const char kResolvConfMarker[] =
    "# Written by ostrel-cloud-zarv while DNS is redirected; the automatic configuration returns afterwards.";

bool IsRenderedResolvConf(const std::string& content)
{
    const std::string marker = std::string(kResolvConfMarker) + "\n";
    // Content shorter than the marker line compares only its own length and so never matches.
    return content.compare(0, marker.size(), marker) == 0;
}

std::string RenderResolvConf(const std::string& automatic, const std::vector<std::string>& servers)
{
    std::string out = std::string(kResolvConfMarker) + "\n";
    size_t pos = 0;
    while (pos < automatic.size()) {
        size_t end = automatic.find('\n', pos);
        // A last line without a newline still gets one in the output, while a trailing newline
        // ends the loop without adding an empty line.
        if (end == std::string::npos)
            end = automatic.size();
        const std::string line = automatic.substr(pos, end - pos);
        pos = end + 1;
        const size_t word = line.find_first_not_of(" \t");
        // The word must be followed by a blank or end the line, so an indented "nameserver" line
        // is dropped but "nameservers" is kept.
        const bool isServer = word != std::string::npos && line.compare(word, 10, "nameserver") == 0 &&
                              (line.size() == word + 10 || line[word + 10] == ' ' || line[word + 10] == '\t');
        if (!isServer)
            out += line + "\n";
    }
    for (const auto& s : servers)
        out += "nameserver " + s + "\n";
    return out;
}

void AppendServerTokens(const std::string& list, std::vector<std::string>& out)
{
    size_t pos = 0;
    while (pos < list.size()) {
        // "a, b" splits into "a", an empty part and "b"; the empty part is dropped.
        size_t end = list.find_first_of(", ", pos);
        if (end == std::string::npos)
            end = list.size();
        std::string token = list.substr(pos, end - pos);
        // Repeats are checked against everything already in out, including entries from earlier
        // calls.
        if (!token.empty() && std::find(out.begin(), out.end(), token) == out.end())
            out.push_back(std::move(token));
        pos = end + 1;
    }
}

std::string EncodeSavedResolvConf(const SavedResolvConf& saved)
{
    switch (saved.kind) {
    case SavedResolvConf::File: return "file\n" + saved.data;
    case SavedResolvConf::Symlink: return "symlink\n" + saved.data;
    case SavedResolvConf::Missing: break;
    }
    return "missing\n";
}

std::optional<SavedResolvConf> DecodeSavedResolvConf(const std::string& text)
{
    const size_t nl = text.find('\n');
    if (nl == std::string::npos)
        return std::nullopt;
    const std::string kind = text.substr(0, nl);
    SavedResolvConf s;
    // The data may itself hold newlines; only the first newline separates the kind.
    s.data = text.substr(nl + 1);
    // A link needs a target and "missing" must carry nothing, so any other mix is refused as
    // unreadable.
    if (kind == "file")
        s.kind = SavedResolvConf::File;
    else if (kind == "symlink" && !s.data.empty())
        s.kind = SavedResolvConf::Symlink;
    else if (kind == "missing" && s.data.empty())
        s.kind = SavedResolvConf::Missing;
    else
        return std::nullopt;
    return s;
}

} // namespace zarv::platform
