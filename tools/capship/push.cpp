// capship push: from a forward log into a stream.
#include "ship/push.h"
#include "tools/capship/capship.h"

static ship_push_options options;

static constexpr cli_kind REPLICAS = {.word = "N",
                                      .lacking = CAPSHIP_LACKING,
                                      .bad = "--replicas takes 1 to 5",
                                      .smallest = 1,
                                      .largest = 5,
                                      .may_be_empty = false};
static constexpr cli_kind PENDING = {.word = "N",
                                     .lacking = CAPSHIP_LACKING,
                                     .bad = "--pending takes 1 to 100000",
                                     .smallest = 1,
                                     .largest = 100'000,
                                     .may_be_empty = false};
static constexpr cli_option rows[] = {
    {"--log", CAPSHIP_FILE, &options.cfg},
    CAPSHIP_SERVER,
    CAPSHIP_STREAM,
    {"--create", CLI_FLAG, &options.create},
    {"--replicas", REPLICAS, &options.replicas},
    {"--pending", PENDING, &options.pending},
    {"--once", CLI_FLAG, &options.once},
    CAPSHIP_CREDS,
    CAPSHIP_CA,
    CAPSHIP_CERT,
    CAPSHIP_KEY,
    CAPSHIP_SILENCE,
    {"-v", CLI_FLAG, &options.verbose},
};

static outcome run()
{
    if (outcome checked = capship_check_server(); !checked)
        return checked;
    if (options.cfg == nullptr)
        return cli_usage("from which log?", "--log");
    options.server = capship_server;
    return ship_push(options);
}

static const char help[] =
    "Usage: capship push --log FILE --server URL --stream NAME [--create [--replicas N]]\n"
    "           [--pending N] [--once] [--creds FILE] [--ca FILE] [--cert FILE --key FILE]\n"
    "           [--timeout SECONDS] [-v]\n"
    "\n"
    "Sends what a forward log has into a stream of a NATS server with JetStream, then each\n"
    "transaction as it is committed, until SIGINT or SIGTERM.  The stream itself tells\n"
    "how far that is: the command can be stopped, killed and started at any time.\n"
    "\n"
    "  --log FILE         configuration file that names the log directory\n"
    "  --server URL       of the server (nats://USER:PASSWORD@HOST:4222, tls://HOST:4222);\n"
    "                     several of a cluster with commas between them\n"
    "  --stream NAME      of the stream; subjects are NAME.DATABASE.DATASET\n"
    "  --create           make the stream, if it is missing\n"
    "  --replicas N       of the stream that is made (default 1)\n"
    "  --pending N        messages on their way to the server at most (default 4096)\n"
    "  --once             end when the stream has all that the log has\n"
    "  --creds FILE       credentials (a user's JWT and its seed)\n"
    "  --ca FILE          TLS, with servers whose certificates these authorities sign\n"
    "  --cert FILE        TLS, with this certificate for the server to check\n"
    "  --key FILE         its key\n"
    "  --timeout SECONDS  of silence after which the server is taken for gone (default 60)\n"
    "  -v                 tell what is done\n"
    "  --help             print this (also -h)\n"
    "\n"
    "Exit status: 0 done (--once); 1 error; 2 wrong command line; 128 + signal number\n"
    "after SIGINT or SIGTERM.\n";

constinit const cli_command capship_push_row = {
    .name = "push",
    .summary = "sends a forward log into a stream",
    .run = run,
    .options = rows,
    .help = help,
};
