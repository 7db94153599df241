// The operator texts that the C++ tests pin, each spelled once. They are the
// gateway's own and come out byte for byte as below: a test that finds one
// changed finds a changed message, not a changed test. A text that the gateway
// keeps as a constant of its own is taken from there.
//
// The Russian texts are code page 1251 byte strings, as the gateway writes
// them: link the target `test_texts`, which compiles the test in that code page.
#pragma once

#include <string>
#include <string_view>

#include "common/OperatorTexts.h"

static_assert(sizeof("Ж") == 2,
              "tests/support/Texts.h: compile with the gateway's code page (link test_texts)");

namespace quillon::testing::texts {

// Start-up and the task's end.
inline constexpr std::string_view kNoStopEvent = "Cannot create stop event!\n";
inline constexpr std::string_view kTmUnreachable = "Невозможно соединиться с ТМ-сервером\n";
inline constexpr std::string_view kTmConnected = "Установлено соединение с ТМ-сервером\n";
inline constexpr std::string_view kDatabaseOpen = "Соединение с ODBC-базой данных установлено\n";
inline constexpr std::string_view kReadOnlyRefused =
    "Драйвер базы данных не принял режим только для чтения: соединение открыто и для записи\n";
inline constexpr std::string_view kPeriodTooShort =
    "Период запуска не может быть меньше 1 сек. Запрос будет выполнен один раз\n";
inline constexpr std::string_view kEndByKey = "Задача завершена по нажатию клавиши\n";
inline constexpr std::string_view kEndByRequest = "Задача завершена по внешнему требованию\n";
inline constexpr std::string_view kEndShortPeriod =
    "Задача завершена, так как заданный период исполнения < 1 сек.\n";

// The cycle: each statement's echo, its failure prefixes and the reopening of
// a lost database.
inline constexpr std::string_view kExecutingSql = "Executing SQL: \n";
inline constexpr std::string_view kExecError = "ExecERR: ";
inline constexpr std::string_view kReopenError = "ReopenERR: ";
inline constexpr std::string_view kClosingDatabase = "Closing database\n";
inline constexpr std::string_view kReopeningDatabase = "Re-opening database\n";
// The gateway's own constant, without a line end: the gateway writes it so.
inline const std::string_view kOutOfMemory = kOutOfMemoryText;
inline constexpr std::string_view kUnknownCycleException = "An unknown exception ended the cycle";
// The end of a row's line on the debug channel: taken, or refused by the TM server.
inline constexpr std::string_view kRowTaken = " OK\n";
inline constexpr std::string_view kRowRefused = " !!Ошибка!!\n";

// The echo of one statement, as the debug channel shows it before the statement runs.
inline std::string executingSql(std::string_view statement) {
    return std::string(kExecutingSql).append(statement).append("\n");
}

// The open of a database whose driver returned success and no connection.
inline constexpr std::string_view kNoConnection = "The driver gave no connection\n";

// The service manager's status line before the first cycle has ended.
inline constexpr std::string_view kNoCycleYet = "No cycle yet";

}  // namespace quillon::testing::texts
