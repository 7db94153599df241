/*
 * Runs the whole task against a fake host and a fake ODBC library and checks how far start-up
 * gets, in what order, and what it reports. The fixture sets an empty template and a stop that is
 * already due, so a run that reaches the loop ends there without a cycle unless a test moves the
 * stop. A test changes a condition, calls runTask and reads the journal, the channels or the ODBC
 * counters. Tests with several runs call SetUp between them, or the earlier journal would mix with
 * the new one. Each run returns 0, so a failed start shows only in what was reported.
 */
#include <gtest/gtest.h>

#include "tests/support/TaskFixture.h"
#include "tests/support/Texts.h"

namespace quillon {
namespace {

using testing::entry;
using testing::journalFrom;
using testing::line;
using testing::runTask;
namespace texts = testing::texts;

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        host = &fakehost::reset();
        fakeodbc::reset();
        host->templateText = "";
        host->stopAtMs = 0;  // the loop ends at its first poll
    }
    fakehost::Host* host = nullptr;
};

TEST_F(Startup, NoArgumentGivesTheUsageTextAlone) {
    EXPECT_EQ(runTask({}), 0);
    // Not even the error mode is set before the missing pipe name is noticed.
    EXPECT_EQ(
        journalFrom(""),
        "stdout:Vantorel ODBC gateway\nUsage:\tQuillon.exe pipe_name [\\\\machine_name] <list_of_args>\n\n");
}

TEST_F(Startup, SuccessfulStartUpInOrder) {
    host->nowMs = 1'000'000;
    EXPECT_EQ(runTask({"PIPE1", "-p0"}), 0);
    // The order is the rule here. The lock spans the fetch, the reading and the deletion of
    // lastquery.sql, a fixed name that tasks in one folder would share. The period warning follows
    // the unlock because the options are read only once the template is in. "ready" comes after
    // both the telemetry server and the database are connected, and the telemetry connection is
    // given up last.
    EXPECT_EQ(journalFrom(""),
              "setErrorMode 1\n"
              "register\n"
              "lock\n"
              "cdlConnect .\n"
              "cdlFileGet TM_SERVER\\PIPE1\\_QUILLON lastquery.sql 60000\n"
              "cdlDisconnect\n"
              "delete lastquery.sql\n"
              "unlock\n"
              "m:Используется файл с SQL-запросом: '_QUILLON'\n\n" +
                  line("d", texts::kPeriodTooShort) +
                  "rxlConnect . PIPE1 <ODBC>\n"
                  "rxlIsConnected 7\n" +
                  line("m", texts::kTmConnected) + line("m", texts::kDatabaseOpen) +
                  "m:Период исполнения: 0 сек.\n\n"
                  "strac_AllocServer <ODBC> Шлюз MERID<->ODBC\n"
                  "strac_SetServerState 1\n"
                  "ready\n" +
                  line("d", texts::kEndByRequest) + "rxlDisconnect 7\n");
    EXPECT_EQ(fakeodbc::connects(), 1);
    EXPECT_EQ(fakeodbc::liveHandles(), 0);
}

TEST_F(Startup, NullStopEventEndsAtOnce) {
    // The task gives up straight after registering, before it takes the lock or connects to
    // anything, so there is nothing to undo.
    host->makeStopEvent = false;
    EXPECT_EQ(runTask({"PIPE1"}), 0);
    EXPECT_EQ(journalFrom(""), "setErrorMode 1\nregister\n" + line("e", texts::kNoStopEvent));
    EXPECT_EQ(fakeodbc::connects(), 0);
}

TEST_F(Startup, NullReadyEventIsNoFailure) {
    host->makeReadyEvent = false;
    EXPECT_EQ(runTask({"PIPE1", "-p5"}), 0);
    // Only the signal is left out; the server state is still set and the loop still runs to its
    // stop.
    EXPECT_TRUE(host->entries("ready").empty());
    EXPECT_EQ(host->entries("strac_SetServerState 1").size(), 1u);
    EXPECT_EQ(host->entries(entry("d", texts::kEndByRequest)).size(), 1u);
}

TEST_F(Startup, TemplateFailuresEndBeforeTheOptions) {
    struct Case {
        bool connects, fetched;
        std::string error;
        std::string message;
    };
    // The pipe, machine and file names are read before the fetch, so the messages can show them.
    // An empty error text leaves empty parentheses.
    const std::vector<Case> cases = {
        {false, true, "", "e:Не удалось присоединиться с серверу конфигурации на компьютере 'HOST'"},
        {true, false, "No such file or directory",
         "e:Не удалось получить файл TM_SERVER\\PIPE1\\T.SQL на компьютере 'HOST' (No such file or "
         "directory)!\n"},
        {true, false, "", "e:Не удалось получить файл TM_SERVER\\PIPE1\\T.SQL на компьютере 'HOST' ()!\n"},
    };
    for (const auto& c : cases) {
        SetUp();
        host->configConnects = c.connects;
        host->fileFetched = c.fetched;
        host->fetchError = c.error;
        // "-p0" is given because it would bring the period warning if the options were read.
        EXPECT_EQ(runTask({"PIPE1", "\\\\HOST", "-p0", "/fT.SQL"}), 0);
        // No period warning: the options are never read; nothing else is touched.
        EXPECT_EQ(host->channels(), c.message + "|") << c.message;
        EXPECT_TRUE(host->entries("rxl").empty());
        EXPECT_EQ(host->entries("cdlDisconnect").size(), c.connects ? 1u : 0u);
        // A failed fetch is reported while the configuration server is still
        // connected, and the connection is given up after the message.
        if (c.connects) {
            EXPECT_EQ(journalFrom("cdlFileGet"), "cdlFileGet TM_SERVER\\PIPE1\\T.SQL lastquery.sql 60000\n" +
                                                     c.message + "\ncdlDisconnect\nunlock\n");
        }
    }
}

TEST_F(Startup, LocalCopyThatCannotBeOpenedOrReadEndsTheStartUp) {
    using Failure = fakehost::Host::FileFailure;
    // The fetch succeeds in each case, so the configuration server is already disconnected when
    // the copy fails. A length that cannot be had is reported as a read error.
    const struct {
        Failure failure;
        std::string message;
    } cases[] = {
        {Failure::open, "e:Ошибка открытия файла 'lastquery.sql'"},
        {Failure::length, "e:Ошибка чтения файла 'lastquery.sql'"},
        {Failure::read, "e:Ошибка чтения файла 'lastquery.sql'"},
    };
    for (const auto& c : cases) {
        SetUp();
        host->templateText = "SELECT 1";
        host->localFileFailure = c.failure;
        EXPECT_EQ(runTask({"PIPE1", "-p0"}), 0);
        // The copy is left for the operator to look at, and the lock given back.
        EXPECT_EQ(journalFrom("cdlFileGet"),
                  "cdlFileGet TM_SERVER\\PIPE1\\_QUILLON lastquery.sql 60000\ncdlDisconnect\n" + c.message +
                      "\nunlock\n")
            << c.message;
        EXPECT_EQ(host->localFiles.count("lastquery.sql"), 1u);
        EXPECT_TRUE(host->entries("rxl").empty());
        EXPECT_EQ(fakeodbc::connects(), 0);
    }
}

TEST_F(Startup, WorkingDirectoryLock) {
    // A wait for the lock that ran out or was stopped ends the task before
    // the configuration server is asked; the platform has said why.
    host->lockState = host::WorkingDirectoryLock::State::abandoned;
    EXPECT_EQ(runTask({"PIPE1", "-p0"}), 0);
    // The unlock is journaled even though the lock was never gained.
    EXPECT_EQ(journalFrom(""), "setErrorMode 1\nregister\nlock\nunlock\n");

    // Without a usable lock file the task goes on unlocked.
    SetUp();
    host->lockState = host::WorkingDirectoryLock::State::unavailable;
    EXPECT_EQ(runTask({"PIPE1", "-p0"}), 0);
    EXPECT_EQ(host->entries("cdlFileGet").size(), 1u);
    EXPECT_EQ(host->entries("ready").size(), 1u);
    EXPECT_EQ(fakeodbc::connects(), 1);
}

TEST_F(Startup, TemplateIsReadUpToItsFirstNul) {
    // The length of 10 counts nine written characters and the literal's closing NUL. Without it
    // the string would end at the first NUL by itself, and the test would prove nothing about the
    // reader.
    host->templateText = std::string("A%X%\r\nB\0C", 10);
    host->values["X"] = {1, "5"};
    // With no stop to come, "-p0" runs its single cycle and then ends the task.
    host->stopAtMs = INT64_MAX;
    EXPECT_EQ(runTask({"PIPE1", "-p0"}), 0);
    EXPECT_EQ(fakeodbc::executed(), std::vector<std::string>{"A5\r\nB"});
}

TEST_F(Startup, TelemetryServerUnreachable) {
    // The handle is still 7, so it must be given back although the server does not answer.
    host->connected = 0;
    EXPECT_EQ(runTask({"PIPE1"}), 0);
    EXPECT_EQ(journalFrom("rxlConnect"), "rxlConnect . PIPE1 <ODBC>\nrxlIsConnected 7\n" +
                                             line("e", texts::kTmUnreachable) + "rxlDisconnect 7\n");
    EXPECT_EQ(fakeodbc::connects(), 0);

    SetUp();
    // A zero handle was never a connection, so no disconnect may follow.
    host->handle = 0;
    EXPECT_EQ(runTask({"PIPE1"}), 0);
    EXPECT_TRUE(host->entries("rxlDisconnect").empty());
}

TEST_F(Startup, DatabaseOpenFails) {
    // The percent sign must arrive unchanged: if the driver's text were used as a format, "% g"
    // would be taken for a conversion.
    fakeodbc::failNextConnect({{"08001", 101, "[drv] could not connect: 100% gone"}});
    EXPECT_EQ(runTask({"PIPE1"}), 0);
    EXPECT_EQ(journalFrom(entry("m", texts::kTmConnected)),
              line("m", texts::kTmConnected) + line("e", "[drv] could not connect: 100% gone\n") +
                  "rxlDisconnect 7\n");
    EXPECT_EQ(fakeodbc::liveHandles(), 0);
}

TEST_F(Startup, StopAlreadySignalledStillCompletesStartUp) {
    EXPECT_EQ(runTask({"PIPE1"}), 0);
    EXPECT_EQ(host->entries("ready").size(), 1u);
    // The stop is first looked at in the loop, so "ready" is signalled before the task ends.
    EXPECT_EQ(journalFrom("ready"), "ready\n" + line("d", texts::kEndByRequest) + "rxlDisconnect 7\n");
}

}  // namespace
}  // namespace quillon
