/*
 * Table tests for two path helpers. WildcardMatch matches a whole name case-sensitively, with *
 * matching any run (empty included) and ? exactly one character. SamePathElements compares paths
 * element by element, so repeated separators, "." elements and a trailing separator are ignored,
 * while case, backslashes and a missing leading slash still make paths differ.
 */
#include "service/provision/PathMatch.h"

#include <gtest/gtest.h>

TEST(WildcardMatchTest, Table)
{
    struct Case {
        const wchar_t* name;
        const wchar_t* pattern;
        bool match;
    };
    // "abcabcx" against "*abcx" needs the star to take back characters after a false start;
    // "x\\config.ini" shows a backslash is an ordinary character, not a separator.
    const Case cases[] = {
        {L"config.ini", L"*.ini", true},       {L"config.ini", L"c?nfig.ini", true},
        {L"config.ini.tmp", L"config.ini", false}, {L"config.ini", L"config.ini", true},
        {L"", L"*", true},                      {L"anything", L"*", true},
        {L"", L"?", false},                     {L"Config.ini", L"config.ini", false},
        {L"CONFIG.INI", L"config.ini", false},  {L"config.ini", L"config.ini*", true},
        {L"abcabcx", L"*abcx", true},           {L"aaab", L"*a*b", true},
        {L"ab", L"a*b*c", false},               {L"x\\config.ini", L"config.ini", false},
        {L"config.in", L"config.ini", false},   {L"config.inix", L"*.ini", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WildcardMatch(c.name, c.pattern), c.match) << "'" << c.name << "' vs '" << c.pattern << "'";
}

TEST(SamePathElementsTest, Table)
{
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        bool same;
    };
    // The backslash case differs because the backslash stays part of an element's name rather than
    // splitting it.
    const Case cases[] = {
        {L"/var/lib/Z/config.ini", L"/var/lib/Z/config.ini", true},
        {L"/var/lib/Z//config.ini", L"/var/lib/Z/./config.ini", true},
        {L"/var/lib/Z/config.ini", L"/var/lib/Z/CONFIG.INI", false},
        {L"/var/lib/Z\\config.ini", L"/var/lib/Z/config.ini", false},
        {L"var/lib/Z/config.ini", L"/var/lib/Z/config.ini", false},
        {L"/var/lib/Z/config.ini/", L"/var/lib/Z/config.ini", true},
        {L"/var/lib/Z/config.in", L"/var/lib/Z/config.ini", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SamePathElements(c.a, c.b), c.same) << "'" << c.a << "' vs '" << c.b << "'";
}
