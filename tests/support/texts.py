"""The operator texts that the Python tests pin, each spelled once.

Standard error of the gateway as the tests read it: UTF-8, and with
CDL_CHANNEL_TAGS=1 every line opens with the tag of its channel. The texts are
the gateway's own and are compared byte for byte, so a change of one here is
a change of what the gateway must print.
"""

import re

# The channel tags that CDL_CHANNEL_TAGS=1 puts at the start of every line.
DETAIL, MESSAGE, ERROR = "<7>", "<6>", "<3>"
TAG_RE = re.compile(r"<[0-7]>")

# The start-up milestones.
MSG_TEMPLATE = "<6>Используется файл с SQL-запросом: '%s'\n"
MSG_PERIOD_WARNING = "<7>Период запуска не может быть меньше 1 сек. Запрос будет выполнен один раз\n"
MSG_TM_CONNECTED = "<6>Установлено соединение с ТМ-сервером\n"
MSG_DB_CONNECTED = "<6>Соединение с ODBC-базой данных установлено\n"
MSG_PERIOD = "<6>Период исполнения: %d сек.\n"
MSG_PERIOD_PREFIX = "<6>Период исполнения: "
MSG_TM_ABSENT = "<3>Невозможно соединиться с ТМ-сервером\n"
MSG_READ_ONLY_NOT_KEPT = ("<3>Драйвер базы данных не принял режим только для чтения: "
                          "соединение открыто и для записи\n")

# The start-up failures (the last two are the last line of their run: no line end).
MSG_FETCH_FAILED = "<3>Не удалось получить файл %s на компьютере '%s' (%s)!\n"
MSG_STORE_UNREACHABLE = "<3>Не удалось присоединиться с серверу конфигурации на компьютере '%s'"
MSG_READ_ERROR = "<3>Ошибка чтения файла '%s'"
MSG_OUT_OF_MEMORY = "<3>Не хватает памяти для исполнения функции"

# The ends of a task.
MSG_END = "<7>Задача завершена"
MSG_END_KEY = MSG_END + " по нажатию клавиши\n"
MSG_END_STOP = MSG_END + " по внешнему требованию\n"
MSG_END_ONCE = MSG_END + ", так как заданный период исполнения < 1 сек.\n"

# A cycle: each statement, the database's refusals, the reopening after a lost
# link, and the detail line of every row that the TM server was given.
EXECUTING = "<7>Executing SQL: \n"
EXEC_ERROR = "<3>ExecERR: "
REOPEN_ERROR = "<3>ReopenERR: "
MSG_CLOSING = "<6>Closing database\n"
MSG_REOPENING = "<6>Re-opening database\n"
STATE_PREFIX = "<3>SQLSTATE "
ROW_OK = " OK\n"
ERROR_WORD = "!!Ошибка!!"
ERROR_MARK = " " + ERROR_WORD + "\n"

# The statements of a cycle as standard error shows them (a statement of one
# line: the text that follows the heading line).
EXECUTED_RE = re.compile(r"<7>Executing SQL: \n<7>(.*?)\n(?=<)", re.S)


def statement_line(statement):
    """The heading and the line of a one-line statement as the cycle prints them."""
    return "%s<7>%s\n" % (EXECUTING, statement)


def row_ok(*fields):
    """The detail line of a row that the TM server took."""
    return "<7>%s%s" % ("\t".join(str(f) for f in fields), ROW_OK)


def row_refused(*fields):
    """The detail line of a row that was not written."""
    return "<7>%s%s" % ("\t".join(str(f) for f in fields), ERROR_MARK)


def pattern(text, *parts):
    """A regular expression of a text with fields (%s): each field in turn as the
    regular expression that parts give for it."""
    pieces = text.split("%s")
    if len(pieces) != len(parts) + 1:
        raise ValueError("%d fields, %d parts" % (len(pieces) - 1, len(parts)))
    out = re.escape(pieces[0])
    for part, piece in zip(parts, pieces[1:]):
        out += part + re.escape(piece)
    return out


def untagged(text):
    """A text as it reaches a stream without channel tags."""
    return text[3:] if TAG_RE.match(text) else text


def record(text):
    """A text as one journal record: (priority, body without its line end)."""
    return int(text[1]), untagged(text).rstrip("\n")
