// Every connection has an end to its waiting: for the host, and for a peer that is gone
// without a word.
#include "feed/postgresql/parameters.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

constexpr int64_t CONNECT_MAX_S = 10;

const char *pgs_find_option(const pgs_options &options, const char *key)
{
    for (const PQconninfoOption *row = options.get(); row != nullptr && row->keyword != nullptr;
         row++)
        if (strcmp(row->keyword, key) == 0)
            return row->val;
    return nullptr;
}

// What the environment says, and the service file when a service is named.
static pgs_options settings_around(const pgs_server &server)
{
    const pgs_options said(PQconninfoParse(server.conninfo.c_str(), nullptr));
    const char *const service = pgs_find_option(said, "service");
    // The call that follows knows services by the environment only; the user's connection
    // string names the same one to all calls behind it.
    if (service != nullptr)
        setenv("PGSERVICE", service, 1);
    return pgs_options(PQconndefaults());
}

void pgs_collect(pgs_parameters &parameters, const pgs_server &server)
{
    const pgs_options around = settings_around(server);
    const int64_t seconds = std::clamp(server.timeout_ms / 1000, PGS_CONNECT_MIN_S, CONNECT_MAX_S);
    // A peer that is gone without a word is found out by the system, too.
    const struct {
        const char *key;
        std::string value;
    } ours[] = {
        {"connect_timeout", std::to_string(seconds)},
        {"keepalives_idle", "20"},
        {"keepalives_interval", "10"},
        {"keepalives_count", "3"},
        {"tcp_user_timeout", std::to_string(server.timeout_ms)},
        {"fallback_application_name", "fwlog"},
    };
    parameters.texts.reserve(std::size(ours)); // so that the texts stay where they are
    for (const auto &row : ours) {
        if (pgs_find_option(around, row.key) != nullptr)
            continue;
        parameters.texts.push_back(row.value);
        parameters.keys.push_back(row.key);
        parameters.values.push_back(parameters.texts.back().c_str());
    }
    parameters.keys.insert(parameters.keys.end(), {"dbname", "client_encoding", nullptr});
    parameters.values.insert(parameters.values.end(),
                             {server.conninfo.c_str(),
                              server.any_bytes || server.texts != nullptr ? "SQL_ASCII" : "UTF8",
                              nullptr});
}

std::string pgs_without_secrets(const pgs_server &server, const std::string &why)
{
    const std::string &given = server.conninfo;
    const pgs_options said(PQconninfoParse(given.c_str(), nullptr));
    const pgs_options around(PQconndefaults());
    const char *const host = pgs_find_option(said, "host");
    // postgresql://user:password@host
    const size_t user = given.find("://");
    const size_t colon = user == given.npos ? user : given.find(':', user + 3);
    const bool in_uri = colon < given.rfind('@') && given.rfind('@') != given.npos;
    const bool may_hold = in_uri || given.find("password") != given.npos;
    // Where the string is not read as it was meant, a piece of the password passes for something
    // else, which the message then quotes.
    if (may_hold &&
        (said == nullptr || (in_uri && (pgs_find_option(said, "password") == nullptr ||
                                        (host != nullptr && strchr(host, '@') != nullptr)))))
        return "--conninfo is not read as it is meant: values with blanks stand in '...', and in a "
               "URI characters like @ / : are written as %40 %2F %3A; what is wrong is not shown, "
               "since it may be part of a password";
    std::string text = why;
    for (const pgs_options *options : {&said, &around}) {
        for (const char *key : {"password", "sslpassword"}) {
            const std::string secret =
                pgs_find_option(*options, key) == nullptr ? "" : pgs_find_option(*options, key);
            for (size_t at = 0; !secret.empty() && (at = text.find(secret, at)) != text.npos;
                 at += 3)
                text.replace(at, secret.size(), "...");
        }
    }
    return text;
}

std::vector<const char *> pgs_settings(int version)
{
    static constexpr struct {
        const char *setting;
        int version = 0; // that has it first
    } rows[] = {
        {"statement_timeout = 0"},
        {"lock_timeout = 0"},
        {"idle_in_transaction_session_timeout = 0"},
        {"idle_session_timeout = 0", 140000},
        {"transaction_timeout = 0", 170000},
        {"default_transaction_read_only = off"},
        {"default_transaction_isolation = 'read committed'"},
        {"default_transaction_deferrable = off"},
        {"datestyle = ISO"},
        {"intervalstyle = postgres"},
        {"timezone = 'UTC'"},
        {"extra_float_digits = 3"},
        {"bytea_output = hex"},
        {"search_path = pg_catalog"},
        {"row_security = off"}, // hidden rows are an error
    };
    std::vector<const char *> settings;
    for (const auto &row : rows)
        if (version >= row.version)
            settings.push_back(row.setting);
    return settings;
}
