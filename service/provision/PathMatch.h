#pragma once
// Name and path tests of the directory watchers. Pure; safe from any thread.
#include <string>

// "*" matches any run of characters (none included), "?" exactly one; every other character
// must be equal, case included.
bool WildcardMatch(const std::wstring& name, const std::wstring& pattern);

// Whether two paths name the same entry element by element: repeated separators and "."
// elements do not count, each element is compared exactly (case included). "/" is the only
// separator; "\" is a character of a name on this system.
bool SamePathElements(const std::wstring& a, const std::wstring& b);
