/*
 * Sorts the command line in one pass into the check's own "--" options and the gateway's
 * arguments, which keep their order and places. A wrong command line prints nothing here: the
 * reason goes into options.error, for the caller to look at.
 */
#include "tools/quillon-check/CheckOptions.h"

#include <string_view>

namespace quillon::check {

// The extern declaration in the header gives this const array external linkage; without that
// include it would be private to this file.
const char kHelpText[] =
    "Usage: quillon-check [--json] [--database[=all]] pipe_name [\\\\machine_name] <list_of_args>\n"
    "\n"
    "Tries the gateway's query template against the live TM server, and with\n"
    "--database against the database, without writing to either: one dry cycle.\n"
    "\n"
    "  pipe_name, \\\\machine_name, /f, -d, -ro   as for the gateway (-p is accepted\n"
    "                                           and ignored)\n"
    "  --database       open the database as the gateway would and run the query\n"
    "                   statements only, inside a transaction that is rolled back\n"
    "  --database=all   run every statement inside that transaction; statements\n"
    "                   that the database cannot roll back are refused\n"
    "  --json           the report as JSON, for scripts\n"
    "  --help           this text\n"
    "\n"
    "The TM server sees only the hello (as <ODBC-CHECK>) and the evaluations.\n"
    "Exit code: 0 every field gave a number and every statement run succeeded;\n"
    "1 a field gave ERR or a statement failed; 2 the check could not be done.\n";

bool isPeriodOption(const std::string& argument) {
    // Only the first two characters count, so -p, /P5 and -pipe all match.
    return argument.size() >= 2 && (argument[0] == '-' || argument[0] == '/') &&
           (argument[1] == 'p' || argument[1] == 'P');
}

CheckOptions parseCheckOptions(int argc, char** argv) {
    CheckOptions options;
    // argv[0] takes place 0, so a size of 1 below means that the pipe name is still to come.
    options.gatewayArguments.emplace_back(argc > 0 ? argv[0] : "quillon-check");
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Taken out wherever they stand, so they shift no gateway argument. The last --database
        // form wins; of several unknown options the first is reported.
        if (argument.starts_with("--")) {
            if (argument == "--json")
                options.json = true;
            else if (argument == "--help")
                options.help = true;
            else if (argument == "--database")
                options.database = CheckOptions::Database::queries;
            else if (argument == "--database=all")
                options.database = CheckOptions::Database::all;
            else if (argument == "--database=queries")
                options.database = CheckOptions::Database::queries;
            else if (options.error.empty())
                options.error = "unknown option " + argument;
            continue;
        }
        // Argument 1 of the gateway is always the pipe name, whatever it looks
        // like. A period has no meaning here, but its place is kept: a machine
        // name counts only as argument 2, and one after a period is ignored by
        // the gateway.
        if (options.gatewayArguments.size() > 1 && isPeriodOption(argument)) {
            // With "pipe -p5 \\host" the places are 1 "pipe", 2 empty and 3 "\\host", so the host
            // does not move up to place 2.
            options.gatewayArguments.emplace_back();
            continue;
        }
        options.gatewayArguments.push_back(argument);
    }
    // --help needs no pipe name, and an unknown option is reported before a missing one.
    if (options.error.empty() && !options.help && options.gatewayArguments.size() < 2) {
        options.error = "no pipe name";
    }
    return options;
}

}  // namespace quillon::check
