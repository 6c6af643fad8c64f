/*
 * Checks that InterfaceGuid writes the braced registry form in upper-case hex, reads it back in
 * lower case too, and refuses malformed text without touching its output.
 */
#include "common/net/WlanNotification.h"

#include <gtest/gtest.h>

TEST(InterfaceGuidTest, RegistryFormRoundTrips)
{
    InterfaceGuid g;
    g.data1 = 0x0A1B2C3D;
    g.data2 = 0x00EF;
    g.data3 = 0xF00D;
    // Bytes 0 and 1 form the fourth group and bytes 2 to 7 the fifth.
    const uint8_t tail[8] = {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0xFE, 0xFF};
    std::copy(std::begin(tail), std::end(tail), g.data4);
    EXPECT_EQ(g.ToString(), L"{0A1B2C3D-00EF-F00D-8001-02030405FEFF}");

    InterfaceGuid back;
    ASSERT_TRUE(InterfaceGuid::FromString(L"{0a1b2c3d-00ef-f00d-8001-02030405feff}", back));
    EXPECT_EQ(back, g);
    EXPECT_EQ(InterfaceGuid().ToString(), L"{00000000-0000-0000-0000-000000000000}");
}

TEST(InterfaceGuidTest, MalformedTextIsRefused)
{
    const wchar_t* bad[] = {
        L"",
        L"0A1B2C3D-00EF-F00D-8001-02030405FEFF",     // no braces
        L"{0A1B2C3D-00EF-F00D-8001-02030405FEF}",    // short
        L"{0A1B2C3D-00EF-F00D-8001-02030405FEFFF}",  // long
        L"{0A1B2C3D+00EF-F00D-8001-02030405FEFF}",   // separator
        L"{0A1B2C3G-00EF-F00D-8001-02030405FEFF}",   // not hex
        L"{0A1B2C3D-00EF-F00D-8001-02030405FE F}",
    };
    for (const wchar_t* text : bad) {
        InterfaceGuid g;
        // Preset so the test can show that a refused parse leaves the target unchanged.
        g.data1 = 7;
        EXPECT_FALSE(InterfaceGuid::FromString(text, g)) << text;
        EXPECT_EQ(g.data1, 7u) << "left alone";
    }
}
