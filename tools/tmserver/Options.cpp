/*
 * Turns the argument list into an Options value in one pass from left to right, then checks the
 * result as a whole. A word without a leading dash is the pipe name; any other word is split at
 * its first '=' and compared with the known names, where one of two local helpers either sets a
 * switch or fetches a value. Rules that concern the whole line wait until the loop is done, so the
 * order of the arguments does not matter to them. Every failure leaves as a UsageError. The help
 * text is a plain literal, separate from the parser.
 */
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

}  // namespace

// The index `i` has two owners: the loop header steps to the next argument, and the `value` helper
// steps once more when an option uses up the word after it.
Options parseOptions(int argc, const char* const* argv) {
    Options options;
    bool pipeGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        // The empty test must come first, as front() on an empty view is undefined. An empty
        // argument therefore counts as a pipe name here and is turned down after the loop.
        if (argument.empty() || argument.front() != '-') {
            // Asks `pipeGiven`, not whether the name is empty: in `"" demo` the first word already
            // was a pipe name, so "demo" is the second.
            if (pipeGiven) throw UsageError("a second pipe name: " + std::string(argument));
            options.pipeName = argument;
            pipeGiven = true;
            continue;
        }
        std::string_view name = argument;
        std::string_view inlineValue;
        // Tells "--log=" from "--log": the first has an empty value and must not take the next
        // word, the second has none yet. An empty `inlineValue` alone could not show the
        // difference.
        bool hasInline = false;
        // Only the first '=' splits, so a value may hold more of them: "--log=a=b" gives the name
        // "--log" and the value "a=b".
        if (auto equals = argument.find('='); equals != std::string_view::npos) {
            name = argument.substr(0, equals);
            inlineValue = argument.substr(equals + 1);
            hasInline = true;
        }
        // A switch refuses even an empty inline value. "--silent=0" is thus an error, where
        // ignoring the value would turn the fault on.
        auto flag = [&](bool& target) {
            if (hasInline) throw UsageError(std::string(name) + " takes no value");
            target = true;
        };
        // Call this at most once for an option, because without an inline value each call moves
        // `i` forward. The next word is taken whatever it looks like: "--log --help" logs to a
        // file named "--help" and prints no help.
        auto value = [&]() -> std::string {
            if (hasInline) return std::string(inlineValue);
            if (i + 1 >= argc) throw UsageError(std::string(name) + " needs a value");
            return argv[++i];
        };
        if (name == "--help") {
            flag(options.help);
        } else if (name == "--tcp") {
            // A parsed port is 0 or more, so a negative `tcpPort` after the loop means that --tcp
            // was not given. A second --tcp overwrites the first.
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
            // The fault switches can only be turned on; no argument clears one again, and
            // repeating one changes nothing.
            flag(options.faults.refuse);
        } else if (name == "--fail-eval") {
            flag(options.faults.failEval);
        } else if (name == "--fail-writes") {
            flag(options.faults.failWrites);
        } else if (name == "--silent") {
            flag(options.faults.silent);
        } else {
            // A lone "-" or "--" ends here too, so a pipe name cannot start with a dash.
            throw UsageError("unknown option " + std::string(name));  // also any single-dash word
        }
    }
    // Has to precede the checks below, since a plain "--help" names nothing to listen on. It does
    // not excuse errors found in the loop: "--help --bogus" still throws.
    if (options.help) return options;
    // The name becomes a single file in the pipe folder, and a '/' would make it a path to
    // somewhere else. Without `pipeGiven` in the test, a server with only --tcp would fail here
    // for its empty name.
    if (pipeGiven && (options.pipeName.empty() || options.pipeName.find('/') != std::string::npos)) {
        throw UsageError("a pipe name must not be empty or hold '/'");
    }
    // Port 0 passes, as it asks for a free port; only the initial -1 counts as no TCP.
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
answers every request of the TM wire protocol, version 1, from a table of points.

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
  --help              print this text and exit

Requests (all integers little-endian; a message is a u32 body length, then the body):
  H hello       -> h result 1 (0 with --refuse, then the connection is closed)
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
      refuse  fail-eval  fail-writes  silent
  The faults in force are those of the options together with those in the file; a missing
  file names none. Unknown words are logged and ignored. Send SIGUSR1 after changing it.

Log: one line per request, written at once; bytes outside printable ASCII appear as \xHH
and a backslash as \\, so each entry is one line. Addresses are signed 16-bit.
  LISTEN unix PATH | LISTEN tcp 127.0.0.1:PORT
  CONNECT | DISCONNECT                          a client came or went (or was closed)
  HELLO <name> -> 1
  EVAL <expression> -> 1 <value> | EVAL <expression> -> 0
  STATUS a1 a2 a3 <value> <flag> <text> -> 1
  ANALOG a1 a2 a3 <value %.9g> <text> -> 1
  ... -> silent                                 read under --silent, not answered
  ERROR <reason>                                a message that closed its connection
  CONTROL <faults in force> | CONTROL unknown word <word>
  RELOAD <n> points | RELOAD failed: <reason> | DUMP <file> | DUMP failed: <reason>
  STOP <signal>

Signals: SIGTERM, SIGINT  stop cleanly (dump, remove socket and ready file), exit 0
         SIGHUP           reload the points file
         SIGUSR1          re-read the control file
         SIGUSR2          write the dump file

Exit status: 0 after --help or a clean stop; 2 for a bad command line; 1 when the server
cannot start (points file, log file, socket).
)HELP";
}

}  // namespace tmserver
