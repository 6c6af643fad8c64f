/*
 * Reads the profile list text line by line into sections and keeps only the Path and IsRelative
 * keys of sections named "Profile" followed by digits. Each such section is checked when the next
 * header or the end of the text closes it. Take rejects an empty or non-UTF-8 Path, any ".."
 * element, a relative Path that is absolute or names the list's own folder, and an absolute one
 * that is relative. It skips folders already taken, then appends the folder. Every rejected
 * section except a duplicate folder adds one warning. Sections past kMaxProfiles are only counted
 * and reported in a single summary warning.
 */
#include "service/provision/ProfileList.h"

#include <cctype>
#include <cstdint>
#include <set>

namespace zarv::provision {
namespace {

std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    // Only space, tab and CR are trimmed; trimming CR lets lines ending in CRLF parse like lines
    // ending in LF.
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
        --e;
    return s.substr(b, e - b);
}

bool IsProfileSection(const std::string& name)
{
    // Plain "Profile" is rejected; "Profile0" and "Profile12" pass, "Profilex" does not.
    if (name.size() <= 7 || name.compare(0, 7, "Profile") != 0)
        return false;
    for (size_t i = 7; i < name.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

bool ValidUtf8(const std::string& s)
{
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            n = 0;
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A lead byte whose continuation bytes run past the end is rejected.
        if (i + n >= s.size())
            return false;
        for (size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values above 0x10FFFF are rejected; for example, C0 80
        // decodes to 0 with n 1 and fails the first test.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// Base 10 with an optional sign, the whole text; anything else is the default -1.
long ToInt(const std::string& s)
{
    // Texts over ten characters give -1 without being parsed.
    if (s.empty() || s.size() > 10)
        return -1;
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size())
        return -1;
    long v = 0;
    for (; i < s.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i])))
            return -1;
        v = v * 10 + (s[i] - '0');
    }
    // "+0" and "-0" give 0, and "-" alone gives -1.
    return s[0] == '-' ? -v : v;
}

// One section's keys; hasIsRelative tells a missing IsRelative from an empty one.
struct Section {
    std::string name;
    std::string path;
    std::string isRelative;
    bool hasIsRelative = false;
};

void Take(const Section& s, const std::filesystem::path& listFolder, std::set<std::filesystem::path>& seen,
          ProfileList& out)
{
    const std::string where = "profile list section [" + s.name + "]: ";
    if (s.path.empty()) {
        out.warnings.push_back(where + "empty Path, skipped");
        return;
    }
    if (s.path.find('\0') != std::string::npos || !ValidUtf8(s.path)) {
        out.warnings.push_back(where + "Path is not valid text, skipped");
        return;
    }
    // A missing or unparsable IsRelative gives -1, which counts as relative; only a value that
    // parses to 0 means absolute.
    const long isRelative = s.hasIsRelative ? ToInt(s.isRelative) : -1;
    const std::filesystem::path p(s.path);
    // Any ".." element rejects the Path, even "a/../a", before normalization could remove it.
    for (const auto& part : p)
        if (part == "..") {
            out.warnings.push_back(where + "Path \"" + s.path + "\" leaves its folder, skipped");
            return;
        }
    ProfileFolder f;
    f.section = s.name;
    if (isRelative != 0) {
        if (p.is_absolute()) {
            out.warnings.push_back(where + "relative Path \"" + s.path + "\" is absolute, skipped");
            return;
        }
        // Example: list folder "/h/ff" and Path "P/x/" give "/h/ff/P/x/", which the step below
        // trims to "/h/ff/P/x".
        f.folder = (listFolder / p).lexically_normal();
        f.relative = true;
    } else {
        if (!p.is_absolute()) {
            out.warnings.push_back(where + "absolute Path \"" + s.path + "\" is relative, skipped");
            return;
        }
        f.folder = p.lexically_normal();
        f.relative = false;
    }
    // Dropping the trailing separator makes "x/" and "x" equal, both in the seen set and in the
    // own-folder test.
    if (!f.folder.has_filename() && f.folder.has_parent_path())
        f.folder = f.folder.parent_path();
    if (f.relative) {
        auto base = listFolder.lexically_normal();
        if (!base.has_filename() && base.has_parent_path())
            base = base.parent_path();
        // A Path of "." or "./" normalizes to the list's folder itself.
        if (f.folder == base) {
            out.warnings.push_back(where + "Path \"" + s.path + "\" names the list's own folder, skipped");
            return;
        }
    }
    // A duplicate folder is skipped silently, and the first section naming it is kept.
    if (!seen.insert(f.folder).second)
        return;
    if (out.profiles.size() >= kMaxProfiles) {
        out.warnings.push_back(where + "more than " + std::to_string(kMaxProfiles) + " profiles, skipped");
        return;
    }
    out.profiles.push_back(std::move(f));
}

} // namespace

ProfileList ParseProfileList(const std::string& text, const std::filesystem::path& listFolder)
{
    ProfileList out;
    std::set<std::filesystem::path> seen;
    Section current;
    bool inProfile = false;
    size_t skippedOverLimit = 0;
    // Runs at each new header and at the end of the text to close the current section; a section
    // that is not a profile section is dropped.
    auto finish = [&] {
        if (!inProfile)
            return;
        // Once the list is full, later profile sections are counted without being checked.
        if (out.profiles.size() >= kMaxProfiles) {
            ++skippedOverLimit; // one summary instead of thousands of warnings
            return;
        }
        Take(current, listFolder, seen, out);
    };
    size_t pos = 0;
    // With "<=", a last line that has no newline is still read.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            finish();
            const auto close = line.find(']');
            current = Section{};
            // A header without "]" gets an empty name and is not a profile section, so its keys
            // are ignored; "[ Profile0 ]" is trimmed to "Profile0".
            current.name = close == std::string::npos ? std::string() : Trim(line.substr(1, close - 1));
            inProfile = close != std::string::npos && IsProfileSection(current.name);
            continue;
        }
        if (!inProfile)
            continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = Trim(line.substr(0, eq));
        const std::string value = Trim(line.substr(eq + 1));
        // Keys are compared exactly, case included; when a key repeats, the later value wins.
        if (key == "Path")
            current.path = value;
        else if (key == "IsRelative") {
            current.isRelative = value;
            current.hasIsRelative = true;
        }
    }
    finish();
    if (skippedOverLimit > 0)
        out.warnings.push_back("profile list: " + std::to_string(skippedOverLimit) + " sections past the first " +
                               std::to_string(kMaxProfiles) + " profiles skipped");
    return out;
}

} // namespace zarv::provision
