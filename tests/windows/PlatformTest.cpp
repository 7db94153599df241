// The Win32 platform's own rules, on their own: the store's path rules and the
// code page conversions that the channels and the console use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Charset.h"
#include "platform/win32/StorePath.h"
#include "platform/win32/Win32.h"

namespace {

TEST(StorePath, PlainNamesPassJoinedBeneathTheStore) {
    std::string why;
    EXPECT_EQ(platform::storeRelativePath("TM_SERVER\\PLANT\\_QUILLON.CFG", why),
              "TM_SERVER\\PLANT\\_QUILLON.CFG");
    // Names that only look like devices or steps are plain names.
    for (const char* name : {"CONSOLE", "nul_x", "COM10", "LPT", "a..b", ".hidden", "x.sql", "Отчёт.sql"}) {
        EXPECT_EQ(platform::storeRelativePath(std::string("A\\") + name, why), std::string("A\\") + name)
            << name;
    }
}

TEST(StorePath, RefusedWithTheReason) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "the remote path is empty"},
        {"\\x", "the remote path is absolute"},
        {"/x", "the remote path is absolute"},
        {"C:\\x", "the remote path is absolute"},
        {"c:x", "the remote path is absolute"},
        {"A\\\\x", "the remote path has an empty part"},
        {"A\\", "the remote path has an empty part"},
        {"A\\.\\x", "the remote path has a '.' part"},
        {"A\\..\\x", "the remote path has a '..' part"},
        {"A\\b/../x", "a part of the remote path holds '/'"},
        {"A\\x:stream", "a part of the remote path holds ':'"},
        {"A\\x?", "a part of the remote path holds a character that names cannot hold"},
        {"A\\x*", "a part of the remote path holds a character that names cannot hold"},
        {"A\\tail.", "a part of the remote path ends in a dot or a blank"},
        {"A\\tail ", "a part of the remote path ends in a dot or a blank"},
        {"A\\...", "a part of the remote path ends in a dot or a blank"},
        {"A\\CON", "a part of the remote path names a device"},
        {"A\\nul.txt", "a part of the remote path names a device"},
        {"A\\Com1.sql", "a part of the remote path names a device"},
        {"A\\lpt9", "a part of the remote path names a device"},
        {"A\\aux .x", "a part of the remote path names a device"},
        {"A\\CONOUT$", "a part of the remote path names a device"},
        {"A\\x\x01", "a part of the remote path holds a control character"},
    };
    for (const auto& [path, reason] : cases) {
        std::string why;
        EXPECT_FALSE(platform::storeRelativePath(path, why).has_value()) << path;
        EXPECT_EQ(why, reason) << path;
    }
}

TEST(Charset, CodePage1251ToUtf8AndUtf16) {
    EXPECT_EQ(platform::cp1251ToUtf8("\xD8\xEB\xFE\xE7 ok"), "Шлюз ok");
    EXPECT_EQ(platform::cp1251ToUtf8("\x88\xB9\xA8\xB8"), "€№Ёё");
    EXPECT_EQ(platform::cp1251ToUtf8("\x98"), "\xEF\xBF\xBD") << "the undefined byte is marked, not dropped";
    EXPECT_EQ(platform::cp1251ToWide("\xC0\xFF"), std::wstring(L"\x0410\x044F"));
    // Every defined byte comes back from UTF-16 as itself.
    for (int byte = 1; byte < 256; ++byte) {
        if (byte == 0x98) continue;
        const std::string one(1, static_cast<char>(byte));
        EXPECT_EQ(platform::wideToCp1251(platform::cp1251ToWide(one)), one) << byte;
    }
    EXPECT_EQ(platform::wideToCp1251(L"\x4E2D"), "?");
}

TEST(Charset, OutputCharsetNames) {
    EXPECT_EQ(platform::parseOutputCharset("utf8"), platform::OutputCharset::utf8);
    EXPECT_EQ(platform::parseOutputCharset("Windows-1251"), platform::OutputCharset::cp1251);
    EXPECT_FALSE(platform::parseOutputCharset("KOI8-R").has_value());
}

}  // namespace
