// The Win32 platform's own rules, on their own: the store's path rules and the
// code page conversions that the channels and the console use.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host/files.h"
#include "host/monitor.h"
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

INPUT_RECORD keyEvent(bool down, WORD virtualKey, wchar_t character) {
    INPUT_RECORD record{};
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.bKeyDown = down;
    record.Event.KeyEvent.wVirtualKeyCode = virtualKey;
    record.Event.KeyEvent.uChar.UnicodeChar = character;
    return record;
}

// Every key that goes down ends the task, as on a terminal, where an arrow
// gives bytes too; a modifier or lock key alone, a release or another event
// does not.
TEST(Keyboard, KeyPressesAreKeysGoingDownButModifiers) {
    struct Case {
        const char* name;
        INPUT_RECORD record;
        bool press;
    };
    INPUT_RECORD focus{};
    focus.EventType = FOCUS_EVENT;
    const Case cases[] = {
        {"letter", keyEvent(true, 'X', L'x'), true},
        {"Escape", keyEvent(true, VK_ESCAPE, 0x1B), true},
        {"arrow", keyEvent(true, VK_UP, 0), true},
        {"F1", keyEvent(true, VK_F1, 0), true},
        {"Delete", keyEvent(true, VK_DELETE, 0), true},
        {"Shift alone", keyEvent(true, VK_SHIFT, 0), false},
        {"Ctrl alone", keyEvent(true, VK_CONTROL, 0), false},
        {"Caps Lock", keyEvent(true, VK_CAPITAL, 0), false},
        {"unnamed", keyEvent(true, 0, 0), false},
        {"release", keyEvent(false, 'X', L'x'), false},
        {"focus", focus, false},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::isKeyPress(c.record), c.press) << c.name;
}

// Another holder of the working folder's lock is waited for until it gives
// the lock back, or until a stop request ends the wait. The lock is a mutex,
// owned by a thread: a second thread waits as a second task would.
TEST(WorkingDirectoryLock, WaitsForItsHolderUntilAStopRequest) {
    using State = host::WorkingDirectoryLock::State;
    auto holdUntil = [](std::promise<void>& taken, std::shared_future<void> letGo) {
        host::WorkingDirectoryLock lock;
        taken.set_value();
        letGo.wait();
    };
    {
        std::promise<void> taken, letGo;
        std::thread holder(holdUntil, std::ref(taken), letGo.get_future().share());
        taken.get_future().wait();
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            letGo.set_value();
        });
        {
            host::WorkingDirectoryLock lock;
            EXPECT_EQ(lock.state(), State::held);
        }
        release.join();
        holder.join();
    }
    std::promise<void> taken, letGo;
    std::thread holder(holdUntil, std::ref(taken), letGo.get_future().share());
    taken.get_future().wait();
    HostEvent stop = nullptr;
    ASSERT_EQ(cdlPmonLocalRegisterProcess(0, nullptr, nullptr, &stop), 1);
    ASSERT_TRUE(host::setEvent(stop));
    {
        host::WorkingDirectoryLock lock;
        EXPECT_EQ(lock.state(), State::abandoned);
    }
    letGo.set_value();
    holder.join();
}

// A task in a service's session hears every user's log-off: no stop request.
TEST(ControlEvents, LogOffIsTakenWithoutAStopAndCtrlCStops) {
    HostEvent stop = nullptr;
    ASSERT_EQ(cdlPmonLocalRegisterProcess(0, nullptr, nullptr, &stop), 1);
    EXPECT_TRUE(platform::handleControlEvent(CTRL_LOGOFF_EVENT));
    EXPECT_EQ(host::waitEvent(stop, 0), host::WaitResult::timedOut);
    EXPECT_TRUE(platform::handleControlEvent(CTRL_C_EVENT));
    EXPECT_EQ(host::waitEvent(stop, 0), host::WaitResult::signalled);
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
