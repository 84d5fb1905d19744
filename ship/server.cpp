// The library's own reconnecting is switched off: what it would send again it sends without a look
// at what the stream has by then.
#include "ship/server.h"

#include <string_view>

static constexpr int64_t CONNECT_MS = 10'000;
static constexpr int64_t NS = 1'000'000'000;

ship_server::~ship_server()
{
    if (connection != nullptr)
        natsConnection_Close(connection);
    jsCtx_Destroy(js);
    natsConnection_Destroy(connection);
}

outcome ship_failed(const char *what, natsStatus status, jsErrCode code)
{
    natsStatus last = NATS_OK;
    const char *const said = nats_GetLastError(&last);
    std::string text = std::string(what) + ": " + natsStatus_GetText(status);
    if (last == status && said != nullptr && *said != '\0')
        text += std::string(" (") + said + ")";
    if (code != 0)
        text += ", error " + std::to_string(static_cast<int>(code));
    return {OUTCOME_LOST, text};
}

// "db1" of "nats://user:password@db1:4222".
static std::string host_of(std::string_view url)
{
    if (const size_t scheme = url.find("://"); scheme != url.npos)
        url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find('/'));
    if (const size_t user = url.rfind('@'); user != url.npos)
        url.remove_prefix(user + 1);
    if (url.starts_with('['))
        return std::string(url.substr(1, url.find(']') - 1));
    return std::string(url.substr(0, url.find(':')));
}

// The name in the certificate of the server has to be the host of the URL.
static natsStatus set_options(natsOptions *to, const ship_server_options &options,
                              const std::string &url, const char *name)
{
    const auto ping_ms = static_cast<int64_t>(options.timeout_s) * 1000 / 3;
    natsStatus status = natsOptions_SetURL(to, url.c_str());
    if (status == NATS_OK)
        status = natsOptions_SetExpectedHostname(to, host_of(url).c_str());
    if (status == NATS_OK)
        status = natsOptions_SetName(to, name);
    if (status == NATS_OK)
        status = natsOptions_SetAllowReconnect(to, false);
    if (status == NATS_OK)
        status = natsOptions_SetTimeout(to, CONNECT_MS);
    if (status == NATS_OK)
        status = natsOptions_SetPingInterval(to, ping_ms);
    if (status == NATS_OK)
        status = natsOptions_SetMaxPingsOut(to, 2);
    if (status == NATS_OK && options.creds != nullptr)
        status = natsOptions_SetUserCredentialsFromFiles(to, options.creds, nullptr);
    if (status == NATS_OK && (options.ca != nullptr || options.cert != nullptr))
        status = natsOptions_SetSecure(to, true);
    if (status == NATS_OK && options.ca != nullptr)
        status = natsOptions_LoadCATrustedCertificates(to, options.ca);
    if (status == NATS_OK && options.cert != nullptr)
        status = natsOptions_LoadCertificatesChain(to, options.cert, options.key);
    return status;
}

static outcome connect_to(ship_server &server, const ship_server_options &options,
                          const std::string &url, const char *name)
{
    natsOptions *with = nullptr;
    natsStatus status = natsOptions_Create(&with);
    if (status == NATS_OK)
        status = set_options(with, options, url, name);
    if (status != NATS_OK) {
        const outcome failed = ship_failed("the options of the connection", status);
        natsOptions_Destroy(with);
        return {OUTCOME_BAD, failed.text()};
    }
    status = natsConnection_Connect(&server.connection, with);
    natsOptions_Destroy(with);
    return status == NATS_OK ? outcome() : ship_failed("cannot connect to the server", status);
}

outcome ship_connect(ship_server &server, const ship_server_options &options, const char *name,
                     jsOptions *how)
{
    outcome done = outcome_bad("which server? (nats://HOST:4222)");
    for (std::string_view rest = options.url; !rest.empty();) {
        const size_t comma = rest.find(',');
        const std::string url(rest.substr(0, comma));
        rest.remove_prefix(comma == rest.npos ? rest.size() : comma + 1);
        if (url.empty())
            continue;
        done = connect_to(server, options, url, name);
        if (done || done.kind() != OUTCOME_LOST)
            break;
    }
    if (!done)
        return done;
    const natsStatus status = natsConnection_JetStream(&server.js, server.connection, how);
    return status == NATS_OK ? outcome() : ship_failed("cannot connect to the server", status);
}

outcome ship_alive(const ship_server &server)
{
    if (!natsConnection_IsClosed(server.connection))
        return {};
    const char *why = nullptr;
    (void)natsConnection_GetLastError(server.connection, &why);
    return {OUTCOME_LOST, std::string("the connection to the server is lost") +
                              (why == nullptr || *why == '\0' ? "" : ": ") +
                              (why == nullptr ? "" : why)};
}

outcome ship_no_stream(const ship_server_options &options, outcome_kind kind)
{
    return {kind, std::string("there is no stream ") + options.stream +
                      "; capship push --create makes it"};
}

outcome ship_look(ship_stream &stream, ship_server &server, const ship_server_options &options)
{
    jsStreamInfo *info = nullptr;
    jsErrCode code = jsErrCode(0);
    const natsStatus status = js_GetStreamInfo(&info, server.js, options.stream, nullptr, &code);
    if (status == NATS_NOT_FOUND || code == JSStreamNotFoundErr)
        return ship_no_stream(options, OUTCOME_BAD);
    if (status != NATS_OK)
        return ship_failed("cannot look at the stream", status, code);
    stream = {info->State.FirstSeq, info->State.LastSeq, info->State.Msgs};
    jsStreamInfo_Destroy(info);
    return {};
}

outcome ship_create(ship_server &server, const ship_server_options &options, int64_t replicas)
{
    jsStreamInfo *info = nullptr;
    jsErrCode code = jsErrCode(0);
    natsStatus status = js_GetStreamInfo(&info, server.js, options.stream, nullptr, &code);
    if (status == NATS_OK) {
        jsStreamInfo_Destroy(info);
        return {};
    }
    if (status != NATS_NOT_FOUND && code != JSStreamNotFoundErr)
        return ship_failed("cannot look at the stream", status, code);
    const std::string subjects = std::string(options.stream) + ".>";
    const char *list[] = {subjects.c_str()};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = options.stream;
    config.Subjects = list;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    config.Retention = js_LimitsPolicy;
    config.Discard = js_DiscardNew; // a stream that is full makes push wait, and loses nothing
    config.Replicas = replicas;
    config.Duplicates = 120 * NS;
    code = jsErrCode(0);
    status = js_AddStream(&info, server.js, &config, nullptr, &code);
    if (status != NATS_OK)
        return ship_failed("cannot create the stream", status, code);
    jsStreamInfo_Destroy(info);
    return {};
}

bool ship_place_of(ship_place &place, natsMsg *message)
{
    const char *text = nullptr;
    const char *id = nullptr;
    return natsMsgHeader_Get(message, SHIP_PLACE_HEADER, &text) == NATS_OK &&
           natsMsgHeader_Get(message, SHIP_ID_HEADER, &id) == NATS_OK && text != nullptr &&
           id != nullptr && ship_place_get(place, text, id);
}

outcome ship_place_at(ship_place &place, bool &found, ship_server &server,
                      const ship_server_options &options, uint64_t sequence)
{
    natsMsg *message = nullptr;
    jsErrCode code = jsErrCode(0);
    const natsStatus status =
        js_GetMsg(&message, server.js, options.stream, sequence, nullptr, &code);
    found = status == NATS_OK;
    if (status == NATS_NOT_FOUND || code == JSNoMessageFoundErr)
        return {};
    if (!found)
        return ship_failed("cannot get a message of the stream", status, code);
    const bool ours = ship_place_of(place, message);
    natsMsg_Destroy(message);
    if (!ours)
        return outcome_bad("message " + std::to_string(sequence) + " of stream " + options.stream +
                           " is not of a log; a stream has to be for capship alone");
    return {};
}
