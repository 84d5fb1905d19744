// What is given to connect with appears nowhere but on the command line that the user wrote.
#include "tests/cli/cli_fixture.h"

#include <csignal>
#include <gmock/gmock.h>

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

TEST(Secrets, AreInNoMessageAndNoFile)
{
    // None of these reaches a server.
    const struct {
        const char *conninfo;
        const char *variable;
        const char *value;
    } rows[] = {
        {"host=127.0.0.1 port=1 user=anna password=S3cr3t", "PGAPPNAME", "x"},
        {"postgresql://anna:S3cr3t@127.0.0.1:1/shop", "PGAPPNAME", "x"},
        {"postgresql://anna:S3cr3t/more@127.0.0.1:1/shop", "PGAPPNAME", "x"},
        {"host=127.0.0.1 port=1 password=my S3cr3t", "PGAPPNAME", "x"},
        {"host=127.0.0.1 port=1 user=anna", "PGPASSWORD", "S3cr3t"},
        {"service=shop", "PGSERVICEFILE", "services"},
    };
    for (const auto &row : rows) {
        const tempdir dir;
        write_file(dir.file("fwutil.cfg"), "log-directory log\n");
        fs::create_directory(dir.file("log"));
        const bool of_service = std::string(row.conninfo).starts_with("service");
        if (of_service)
            write_file(dir.file("services"),
                       "[shop]\nhost=127.0.0.1\nport=1\nuser=anna\npassword=S3cr3t\n");
        run_setup setup;
        setup.directory = dir.path();
        setup.env = {{row.variable, row.value}};
        const pid_t pid =
            start_program({KESTRO_BUILD_DIR "/bin/fwlog", "postgresql", "-v", "--conninfo",
                           row.conninfo, "--create", "--status", "state.json"},
                          setup, dir.file("out"), dir.file("err"));
        const auto told = [&] { return !read_file(dir.file("err")).empty(); };
        ASSERT_TRUE(poll_until(told)) << row.conninfo;
        if (read_file(dir.file("err")).find("not part of this build") != std::string::npos) {
            (void)wait_program(pid);
            GTEST_SKIP() << "fwlog postgresql is not built";
        }
        EXPECT_TRUE(poll_until([&] {
            const std::string state = read_file(dir.file("state.json"));
            return state.find("\"error\":\"") != std::string::npos;
        })) << row.conninfo
            << read_file(dir.file("err"));
        (void)kill(pid, SIGTERM);
        (void)wait_program(pid);
        for (const auto &entry : fs::recursive_directory_iterator(dir.path())) {
            if (entry.is_regular_file() && entry.path().filename() != "services") {
                EXPECT_THAT(read_file(entry.path()), Not(HasSubstr("S3cr3t")))
                    << row.conninfo << entry.path();
            }
        }
    }
}
