/*
 * Matches names against wildcard patterns by backtracking to the last "*" only, and compares paths
 * by splitting both into element lists.
 */
#include "service/provision/PathMatch.h"

#include <vector>

bool WildcardMatch(const std::wstring& name, const std::wstring& pattern)
{
    std::size_t n = 0, p = 0;
    std::size_t star = std::wstring::npos, resume = 0; // the last "*" and where its try began
    while (n < name.size()) {
        // Example: "abcb" against "a*b" matches "a", records the star with resume 1, and matches
        // "b". At "c" it fails, returns to just after the star and lets the star take "bc"; the
        // final "b" then matches.
        if (p < pattern.size() && (pattern[p] == L'?' || (pattern[p] != L'*' && pattern[p] == name[n]))) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            resume = n;
        } else if (star != std::wstring::npos) {
            p = star + 1;
            n = ++resume; // the "*" takes one more character
        } else {
            return false;
        }
    }
    // Trailing stars match an empty rest, so "ab" matches "ab**".
    while (p < pattern.size() && pattern[p] == L'*')
        ++p;
    return p == pattern.size();
}

namespace {

std::vector<std::wstring> Elements(const std::wstring& path)
{
    std::vector<std::wstring> out;
    // The leading "/" is kept as its own element, so "/a" and "a" differ.
    if (!path.empty() && path[0] == L'/')
        out.push_back(L"/");
    std::size_t at = 0;
    // The loop uses "<=" so the element after the last separator is read; "a//./b" gives
    // {"a","b"}.
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find(L'/', at), path.size());
        std::wstring e = path.substr(at, end - at);
        if (!e.empty() && e != L".")
            out.push_back(std::move(e));
        at = end + 1;
    }
    return out;
}

} // namespace

bool SamePathElements(const std::wstring& a, const std::wstring& b)
{
    return Elements(a) == Elements(b);
}
