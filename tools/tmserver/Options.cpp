#include "tools/tmserver/Options.h"

#include <charconv>
#include <string_view>

namespace tmserver {
namespace {

// Takes the whole text or nothing: from_chars stops at the first character it cannot use, so
// comparing `end` with the end of the text turns down "80x". Empty text, a leading space and a
// leading '+' fail in from_chars itself. 70000 fits an int and is caught by the range test, while
// a number too big for int comes back as an error.
int parsePort(std::string_view text) {
    int port = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
        throw UsageError("--tcp needs a port from 0 to 65535, not \"" + std::string(text) + "\"");
    }
    // Stays an int, as Options::tcpPort needs -1 for "no TCP" beside the full range of ports.
    return port;
}

int parseMode(std::string_view name, std::string_view text) {
    int mode = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mode, 8);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || mode < 0 ||
        mode > 07777) {
        throw UsageError(std::string(name) + " needs an octal mode from 0 to 7777, not \"" +
                         std::string(text) + "\"");
    }
    return mode;
}

std::string parseGroup(std::string_view name, std::string text) {
    if (text.empty()) throw UsageError(std::string(name) + " needs a group name or number");
    return text;
}

}  // namespace

Options parseOptions(int argc, const char* const* argv) {
    Options options;
    bool pipeGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument.empty() || argument.front() != '-') {
            if (pipeGiven) throw UsageError("a second pipe name: " + std::string(argument));
            options.pipeName = argument;
            pipeGiven = true;
            continue;
        }
        std::string_view name = argument;
        std::string_view inlineValue;
        bool hasInline = false;
        if (auto equals = argument.find('='); equals != std::string_view::npos) {
            name = argument.substr(0, equals);
            inlineValue = argument.substr(equals + 1);
            hasInline = true;
        }
        auto flag = [&](bool& target) {
            if (hasInline) throw UsageError(std::string(name) + " takes no value");
            target = true;
        };
        auto value = [&]() -> std::string {
            if (hasInline) return std::string(inlineValue);
            if (i + 1 >= argc) throw UsageError(std::string(name) + " needs a value");
            return argv[++i];
        };
        if (name == "--help") {
            flag(options.help);
        } else if (name == "--tcp") {
            options.tcpPort = parsePort(value());
        } else if (name == "--points") {
            options.pointsFile = value();
        } else if (name == "--log") {
            options.logFile = value();
        } else if (name == "--control") {
            options.controlFile = value();
        } else if (name == "--ready-file") {
            options.readyFile = value();
        } else if (name == "--dump") {
            options.dumpFile = value();
        } else if (name == "--refuse") {
            flag(options.faults.refuse);
        } else if (name == "--fail-eval") {
            flag(options.faults.failEval);
        } else if (name == "--fail-writes") {
            flag(options.faults.failWrites);
        } else if (name == "--silent") {
            flag(options.faults.silent);
        } else if (name == "--extra-answer") {
            flag(options.faults.extraAnswer);
        } else if (name == "--wrong-identity") {
            flag(options.faults.wrongIdentity);
        } else if (name == "--late-answer") {
            std::string text = value();
            if (!parseMilliseconds(text, options.faults.lateMs)) {
                throw UsageError("--late-answer needs milliseconds from 0 to 3600000, not \"" + text + "\"");
            }
        } else if (name == "--protocol") {
            std::string text = value();
            if (text != "1" && text != "2") throw UsageError("--protocol needs 1 or 2, not \"" + text + "\"");
            options.protocol = text[0] - '0';
        } else if (name == "--socket-group") {
            options.socketGroup = parseGroup(name, value());
        } else if (name == "--folder-group") {
            options.folderGroup = parseGroup(name, value());
        } else if (name == "--socket-mode") {
            options.socketMode = parseMode(name, value());
        } else if (name == "--folder-mode") {
            options.folderMode = parseMode(name, value());
        } else {
            throw UsageError("unknown option " + std::string(name));  // also any single-dash word
        }
    }
    if (options.help) return options;
    if (pipeGiven && (options.pipeName.empty() || options.pipeName.find('/') != std::string::npos)) {
        throw UsageError("a pipe name must not be empty or hold '/'");
    }
    if (!pipeGiven && options.tcpPort < 0) throw UsageError("give a pipe name, --tcp PORT, or both");
    return options;
}

// A raw string, so that escapes such as \t and \xHH are printed as typed instead of being turned
// into bytes. The text begins right after the opening parenthesis to avoid an empty first line. An
// option added to parseOptions needs its own entry here.
std::string helpText() {
    return R"HELP(tmserver - TM server simulator for tests, demos and trying a query template

Usage: tmserver [OPTIONS] [PIPE_NAME]

Listens on the Unix stream socket PIPE_NAME in the pipe folder and, with --tcp, on
loopback TCP; serves any number of clients at once, one request at a time each, and
answers every request of the TM wire protocol, versions 1 and 2, from a table of points.

Pipe folder: $RXL_PIPE_DIR, else $XDG_RUNTIME_DIR/rexlink, else /tmp/rexlink-UID. The
folder is created with mode 0700 when missing. A stale socket file of the same name is
removed at start, and the server's own socket file at exit. PIPE_NAME must not be empty
or hold '/'. At least one of PIPE_NAME and --tcp is needed.

Options (--name VALUE and --name=VALUE are the same; the later of two like options counts):
  --tcp PORT          also listen on 127.0.0.1:PORT (loopback only); PORT 0 takes a free
                      port and names it in the ready file
  --points FILE       load the points table from FILE (format below); reloaded on SIGHUP.
                      A bad file stops the start; a bad reload is logged and the table kept.
                      A reload replaces the whole table, values written since included
  --log FILE          append the log to FILE (created when missing); default standard error
  --control FILE      fault words from FILE, read at start and again on SIGUSR1 (below)
  --ready-file FILE   written once the server listens, removed at exit; any old file is
                      removed at start. Its lines: "unix SOCKET_PATH" and "tcp PORT"
  --dump FILE         on SIGUSR2 and at exit, write the current points table to FILE in the
                      points file format (so a test can see what the server was given)
  --refuse            answer hello with 0 and close the connection
  --fail-eval         answer every evaluation with 0 and no value
  --fail-writes       answer status and analog writes with 0 and apply nothing
  --silent            accept connections and read requests, but never answer
  --extra-answer      send each answer (not the hello's) once more, just before the answer
                      to the next request on the same connection: an answer too many
  --wrong-identity    answer under version 2 with the request's identity plus 1
  --late-answer MS    hold each answer (not the hello's) back for MS milliseconds
  --protocol 1|2      speak only that version: 1 reads the hello as a version 1 server
                      does (its whole text is the name) and never names a version; 2
                      refuses a hello that offers no version 2. Default: version 2 when
                      the client offers it, else version 1
  --folder-group GROUP, --folder-mode OCTAL
                      give the pipe folder this group (a name or a number) and mode at
                      each start, e.g. --folder-group tm --folder-mode 0750
  --socket-group GROUP, --socket-mode OCTAL
                      give the socket file this group and mode at each start, e.g.
                      --socket-group tm --socket-mode 0660: a client needs the right to
                      write to the socket and to search the folder
  --help              print this text and exit

Requests (all integers little-endian; a message is a u32 body length, then the body):
  H hello       -> h result 1 (0 with --refuse, then the connection is closed). A hello
                   whose name is followed by a NUL byte and a u16 version of 2 or more
                   agrees version 2: the reply names it (u16 2 after the result), and from
                   then on every message carries a u32 request identity right after its
                   opcode, which each answer repeats
  E evaluate    -> e result 1 and the value bytes when the expression, byte for byte, is a
                   point of the table; else result 0 and no value
  S status      -> s result 1; sets the point "TC(a1,a2,a3)" to the value as a decimal
                   integer, addresses as signed 16-bit numbers, e.g. TC(-1,2,3) = 42
  A analog      -> a result 1; sets the point "TT(a1,a2,a3)" to the value printed with
                   %.9g, e.g. TT(1,2,3) = 0.100000001
  So an evaluation of TC(...) or TT(...) reads back what was last written there.
  A body over 1 MiB, an empty or undecodable body, or a reply opcode sent as a request
  closes that connection.

Points file: one point per line, "expression<TAB>value".
  - The first raw TAB ends the expression; the rest of the line is the value.
  - Both sides may hold any byte through the escapes \t \n \r \\ \0 and \xHH (two hex
    digits); \= is "=" (needed only to start a literal value with "=").
  - Lines starting with '#' are comments; empty lines and lines of only spaces and tabs
    are skipped; one carriage return before the line end is dropped.
  - A later line for the same expression replaces an earlier one.
  - Moving points, computed at each evaluation and printed with %.6g:
      =wave MEAN AMPLITUDE PERIOD_S     MEAN + AMPLITUDE * sin(2 pi t / PERIOD_S), t the
                                        calendar time in seconds; PERIOD_S above 0
      =ramp START STEP_PER_S [MIN MAX]  START when the file is loaded, changing by
                                        STEP_PER_S each second; with MIN MAX (MIN < MAX)
                                        it wraps to stay within [MIN, MAX)
    Any other value starting with a raw "=" is an error in the file.
  Example:
      # expression<TAB>value
      T.P1<TAB>42.5
      name<TAB>tab\there\0nul\xE0\xE1
      T.FLOW<TAB>=wave 50 10 60
      T.COUNT<TAB>=ramp 0 1 0 100
      formula<TAB>\=a+b
  The dump file uses the same format: sorted by expression, moving points as their formula.

Control file (--control): one word a line, "#" comments and blank lines ignored:
      refuse  fail-eval  fail-writes  silent  extra-answer  wrong-identity  late-answer MS
  The faults in force are those of the options together with those in the file; a missing
  file names none. Unknown words are logged and ignored. Send SIGUSR1 after changing it.

Log: one line per request, written at once; bytes outside printable ASCII appear as \xHH
and a backslash as \\, so each entry is one line. Addresses are signed 16-bit.
  LISTEN unix PATH | LISTEN tcp 127.0.0.1:PORT
  CONNECT | DISCONNECT                          a client came or went (or was closed)
  HELLO <name> -> 1 | HELLO <name> -> 0
  EVAL <expression> -> 1 <value> | EVAL <expression> -> 0
  STATUS a1 a2 a3 <value> <flag> <text> -> 1|0
  ANALOG a1 a2 a3 <value %.9g> <text> -> 1|0
  ... -> silent                                 read under --silent, not answered
  EXTRA <n> bytes                               under --extra-answer: the answer before
                                                sent again
  ERROR <reason>                                a message that closed its connection
  CONTROL <faults in force> | CONTROL unknown word <word> | CONTROL failed: <reason>
  RELOAD <n> points | RELOAD failed: <reason> | DUMP <file> | DUMP failed: <reason>
  STOP <signal>

Signals: SIGTERM, SIGINT  stop cleanly (dump, remove socket and ready file), exit 0
         SIGHUP           reload the points file
         SIGUSR1          re-read the control file
         SIGUSR2          write the dump file

Exit status: 0 after --help or a clean stop; 2 for a bad command line; 1 when the server
cannot start (points file, log file, socket, a group or mode that cannot be applied).
)HELP";
}

}  // namespace tmserver
