/*
 * Runs a Python service simulator as a child process for the life of a TServiceSim. Start forks
 * and execs the script in a fresh temporary folder. It waits for "ready" on descriptor 3, then
 * reads the ports and files the script wrote to ready.json. Every later control and query method
 * becomes an HTTP call to the script's admin port through Admin, authenticated with the token read
 * at start. Stop ends the child, by SIGTERM and then SIGKILL if needed, and removes the folder.
 */
#include "ServiceSim.h"

#include <cerrno>
#include <cstdlib>
#include <curl/curl.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qv {

namespace {

constexpr const char* Python = "/usr/bin/python3";
// The descriptor number must match the "--ready-fd" argument passed in Start.
constexpr int ReadyFd = 3;
constexpr int ReadyTimeoutMs = 30000;
constexpr int StopTimeoutMs = 5000;

// The whole file is read in binary mode into one string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// TMPDIR is used when it is set and not empty, otherwise /tmp; mkdtemp replaces the trailing
// XXXXXX in place and creates the folder.
std::string MakeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qv-sim-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("service stand-in: no temporary folder");
    return pattern;
}

// libcurl write callback: the reply is appended to the string passed as user data, and returning
// the full size tells libcurl that every byte was taken.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Waits for the child to end for at most timeoutMs; true when it was reaped.
bool WaitForExit(pid_t pid, int timeoutMs) {
    // A pidfd becomes readable when the child ends, so poll waits without a sleep loop; poll is
    // retried after EINTR, and waitpid then reaps the child. With the 10 ms fallback a 5000 ms
    // limit means at most 500 checks.
    int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidFd >= 0) {
        pollfd fd{pidFd, POLLIN, 0};
        int ready;
        do
            ready = poll(&fd, 1, timeoutMs);
        while (ready < 0 && errno == EINTR);
        close(pidFd);
        return ready > 0 && waitpid(pid, nullptr, 0) == pid;
    }
    // Kernels without pidfd: ask again every 10 ms.
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

// The folder is created first, so Stop can remove it if Start throws; Stop is called here because
// a throwing constructor never runs the destructor.
TServiceSim::TServiceSim(const nlohmann::json& seed) {
    stateDir = MakeTempDir();
    try {
        Start(seed);
    } catch (...) {
        Stop();
        throw;
    }
}

TServiceSim::~TServiceSim() {
    Stop();
}

void TServiceSim::Start(const nlohmann::json& seed) {
    const std::string script = std::string(QV_SOURCE_DIR) + "/service-sim/servicesim.py";
    const std::string stateArg = stateDir + "/state";
    const std::string logPath = stateDir + "/sim.log";
    // "--ready-fd 3" tells the script where to write its ready line; "--exit-with-parent" and
    // "--remove-on-exit" are passed along with the folder.
    std::vector<std::string> args{Python,
                                  "-W",
                                  "ignore",
                                  script,
                                  "--state",
                                  stateArg,
                                  "--ready-fd",
                                  "3",
                                  "--exit-with-parent",
                                  "--remove-on-exit",
                                  stateDir};
    accountId = DefaultAccount;
    if (!seed.is_null()) {
        const std::string seedPath = stateDir + "/seed.json";
        std::ofstream(seedPath) << seed.dump();
        args.insert(args.end(), {"--seed", seedPath});
        // nlohmann::json objects iterate in key order by default, so the alphabetically first
        // seeded account becomes accountId.
        if (seed.contains("accounts") && seed["accounts"].is_object() && !seed["accounts"].empty())
            accountId = seed["accounts"].begin().key();
    }
    // The argv pointers are built before fork, so the child does not allocate before exec; they
    // point into args, which stays alive in the child.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipeFds[2];
    // Both pipe ends are close-on-exec; only the copy made at ReadyFd in the child survives exec.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("service stand-in: no pipe");
    int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
        // Child: only async-signal-safe calls until exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent ended before PR_SET_PDEATHSIG was set, the child would already have a
        // different parent, so it exits rather than outlive the test.
        if (getppid() != parent) _exit(1);
        // dup2 onto the same descriptor changes nothing and would leave close-on-exec set, so in
        // that case the flag is cleared directly.
        if (pipeFds[1] == ReadyFd)
            fcntl(ReadyFd, F_SETFD, 0);
        else
            dup2(pipeFds[1], ReadyFd);
        if (logFd >= 0) {
            dup2(logFd, STDOUT_FILENO);
            dup2(logFd, STDERR_FILENO);
        }
        execv(Python, argv.data());
        // Status 127 reports a failed execv; the readiness wait then fails and shows the log.
        _exit(127);
    }
    // The parent closes its write end, so a child that dies before writing makes read return end
    // of file instead of hanging.
    close(pipeFds[1]);
    if (logFd >= 0) close(logFd);
    if (pid < 0) {
        close(pipeFds[0]);
        throw std::runtime_error("service stand-in: fork failed");
    }

    pollfd fd{pipeFds[0], POLLIN, 0};
    int ready;
    do
        ready = poll(&fd, 1, ReadyTimeoutMs);
    while (ready < 0 && errno == EINTR);
    // At most 15 bytes are read into a zero-filled buffer, so the text stays terminated; only
    // exactly "ready\n" counts as ready.
    char line[16] = {};
    const bool ok =
        ready > 0 && read(pipeFds[0], line, sizeof line - 1) > 0 && std::string(line) == "ready\n";
    close(pipeFds[0]);
    if (!ok) throw std::runtime_error("service stand-in did not become ready:\n" + LogTail());

    // at() throws if any expected key is missing, and the constructor's catch then stops the
    // child.
    const auto info = nlohmann::json::parse(ReadFile(stateArg + "/ready.json"));
    httpsPort = info.at("httpsPort");
    newsPort = info.at("newsPort");
    newsHost = info.at("newsHost");
    sshPort = info.at("sshPort");
    adminPort = info.at("adminPort");
    altNamePort = info.at("altNamePort");
    untrustedPort = info.at("untrustedPort");
    caFile = info.at("caFile");
    knownHostsFile = info.at("knownHostsFile");
    adminToken = ReadFile(info.at("adminTokenFile"));
}

void TServiceSim::Stop() {
    // pid > 0 guards against a failed fork and against a second Stop; SIGKILL follows only if
    // SIGTERM did not end the child within 5 seconds, and the blocking waitpid then reaps it.
    if (pid > 0) {
        kill(pid, SIGTERM);
        if (!WaitForExit(pid, StopTimeoutMs)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    if (!stateDir.empty()) {
        std::error_code ignored;
        // The error_code overload keeps removal failures from throwing, which matters when Stop
        // runs from the destructor.
        std::filesystem::remove_all(stateDir, ignored);
    }
}

std::string TServiceSim::LogTail() const {
    const std::string log = ReadFile(stateDir + "/sim.log");
    // Only the last 4000 bytes are kept, so an error message stays readable.
    return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
}

TServiceSettings TServiceSim::Settings() const {
    TServiceSettings settings;
    settings.ApiHost = "localhost";
    settings.ApiPort = httpsPort;
    settings.NewsHost = newsHost;
    settings.NewsPort = newsPort;
    settings.CaFile = caFile;
    settings.KnownHostsFile = knownHostsFile;
    return settings;
}

std::string TServiceSim::ApiBase() const {
    return "https://localhost:" + std::to_string(httpsPort);
}

nlohmann::json TServiceSim::Admin(const std::string& method, const std::string& path,
                                  const nlohmann::json& body) const {
    // libcurl's global initialisation runs once, before the first handle, even when several
    // threads make admin calls.
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("admin call: no curl handle");
    const std::string url = "http://127.0.0.1:" + std::to_string(adminPort) + path;
    const std::string payload = body.is_null() ? std::string() : body.dump();
    const std::string tokenHeader = "x-admin-token: " + adminToken;
    curl_slist* headers = curl_slist_append(nullptr, tokenHeader.c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    std::string reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // CURLOPT_NOSIGNAL keeps libcurl's timeouts from using signals, so calls from several threads
    // do not interfere.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    // CUSTOMREQUEST sets the verb, and only non-GET calls carry a body, which is "" when body is
    // null.
    if (method != "GET") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    // status stays 0 if no response came; the transport error check below comes first anyway.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK)
        throw std::runtime_error("admin call " + path + ": " + curl_easy_strerror(result));
    // Any status of 300 or more throws with the reply text, so a rejected admin call fails the
    // test at once.
    if (status >= 300)
        throw std::runtime_error("admin call " + path + ": status " + std::to_string(status) + " " + reply);
    // An empty reply becomes a null json; otherwise the reply must be valid JSON, or parse throws.
    return reply.empty() ? nlohmann::json() : nlohmann::json::parse(reply);
}

void TServiceSim::Force(const TForce& force) const {
    nlohmann::json body{{"method", force.Method},   {"path", force.Path},
                        {"count", force.Count},     {"status", force.Status},
                        {"delayMs", force.DelayMs}, {"drop", force.Drop},
                        {"noToken", force.NoToken}, {"replyDelayMs", force.ReplyDelayMs}};
    // reason and body are sent only when set; all the other fields are always present.
    if (!force.Reason.empty()) body["reason"] = force.Reason;
    if (!force.Body.is_null()) body["body"] = force.Body;
    Admin("POST", "/force", body);
}

// Each Force helper fills one kind of effect, with its method, path and count; the other TForce
// fields keep their defaults.
void TServiceSim::ForceStatus(const std::string& method, const std::string& path, int status, int count,
                              const nlohmann::json& body) const {
    TForce force;
    force.Method = method;
    force.Path = path;
    force.Status = status;
    force.Count = count;
    force.Body = body;
    Force(force);
}

void TServiceSim::ForceDelay(const std::string& method, const std::string& path, int delayMs,
                             int count) const {
    TForce force;
    force.Method = method;
    force.Path = path;
    force.DelayMs = delayMs;
    force.Count = count;
    Force(force);
}

void TServiceSim::ForceDrop(const std::string& method, const std::string& path, const std::string& drop,
                            int count) const {
    TForce force;
    force.Method = method;
    force.Path = path;
    force.Drop = drop;
    force.Count = count;
    Force(force);
}

void TServiceSim::ForceNoToken(const std::string& method, const std::string& path, int count) const {
    TForce force;
    force.Method = method;
    force.Path = path;
    force.NoToken = true;
    force.Count = count;
    Force(force);
}

void TServiceSim::ClearForces() const {
    Admin("POST", "/forces/clear");
}

int TServiceSim::ExpireToken(const std::string& account) const {
    nlohmann::json body = nlohmann::json::object();
    // An empty account sends an empty object, leaving the choice of account to the simulator.
    if (!account.empty()) body["account"] = account;
    return Admin("POST", "/expire-token", body).at("expired");
}

std::string TServiceSim::LoginToken(const std::string& account) const {
    return Admin("POST", "/session", {{"account", account}}).at("token");
}

void TServiceSim::RefuseStream(int count, int status, const std::string& reason) const {
    Admin("POST", "/refuse-stream", {{"count", count}, {"status", status}, {"reason", reason}});
}

int TServiceSim::CloseStream(const std::string& account, bool abort) const {
    return Admin("POST", "/close-stream", {{"account", account}, {"abort", abort}}).at("closed");
}

int TServiceSim::Push(const std::string& account, const nlohmann::json& message) const {
    return Admin("POST", "/push", {{"account", account}, {"message", message}}).at("sent");
}

int TServiceSim::MutePings(const std::string& account, bool mute) const {
    return Admin("POST", "/mute-pings", {{"account", account}, {"mute", mute}}).at("muted");
}

int TServiceSim::SetConsumption(const std::string& account, const nlohmann::json& consumption) const {
    return Admin("POST", "/consumption", {{"account", account}, {"consumption", consumption}}).at("sent");
}

void TServiceSim::SetNews(const std::string& account, const nlohmann::json& news) const {
    Admin("POST", "/news", {{"account", account}, {"news", news}});
}

void TServiceSim::SetSettings(const nlohmann::json& settings) const {
    Admin("POST", "/settings", settings);
}

nlohmann::json TServiceSim::Requests(const std::string& path) const {
    return Admin("GET", path.empty() ? "/requests" : "/requests?path=" + path);
}

nlohmann::json TServiceSim::StreamMessages(const std::string& account) const {
    return Admin("GET", account.empty() ? "/stream-messages" : "/stream-messages?account=" + account);
}

std::vector<std::string> TServiceSim::Langs() const {
    std::vector<std::string> langs;
    for (const auto& entry : Admin("GET", "/langs"))
        langs.push_back(entry.at("lang"));
    return langs;
}

void TServiceSim::ClearRecords() const {
    Admin("POST", "/records/clear");
}
nlohmann::json TServiceSim::Connections() const {
    return Admin("GET", "/connections");
}
void TServiceSim::SimulateRuntime(const std::string& runtime, const std::string& password,
                                  const std::string& answer, bool online) const {
    Admin("POST", "/virtual-runtime",
          {{"runtime", runtime}, {"password", password}, {"answer", answer}, {"online", online}});
}

nlohmann::json TServiceSim::State() const {
    return Admin("GET", "/state");
}

TServiceSim::TSshKey TServiceSim::CreateSshKey(const std::string& format,
                                               const std::vector<int>& allowPorts) const {
    const auto reply = Admin("POST", "/ssh-key", {{"format", format}, {"allowPorts", allowPorts}});
    return {reply.at("keyId"), reply.at("privateKey"), reply.at("publicKey")};
}

void TServiceSim::RevokeSshKey(const std::string& keyId) const {
    Admin("POST", "/ssh-key/revoke", {{"keyId", keyId}});
}

void TServiceSim::RefuseForward(int port, int count) const {
    Admin("POST", "/refuse-forward", {{"port", port}, {"count", count}});
}

nlohmann::json TServiceSim::SshSessions() const {
    return Admin("GET", "/ssh-sessions");
}

int TServiceSim::KillSsh(const nlohmann::json& select, bool abort) const {
    // A selection that is not a JSON object is replaced by an empty object, so the abort flag can
    // always be added.
    nlohmann::json body = select.is_object() ? select : nlohmann::json::object();
    body["abort"] = abort;
    return Admin("POST", "/kill-ssh", body).at("killed");
}

int TServiceSim::StallSsh(const nlohmann::json& select, bool stall) const {
    nlohmann::json body = select.is_object() ? select : nlohmann::json::object();
    body["stall"] = stall;
    return Admin("POST", "/stall-ssh", body).at("stalled");
}

void TServiceSim::StallSshAfterLogin(bool stall) const {
    // A selection that matches no session: only the sessions still to come are meant.
    Admin("POST", "/stall-ssh", {{"afterLogin", stall}, {"id", "none"}});
}

std::vector<std::string> TServiceSim::RekeySsh(const nlohmann::json& select, bool newHostKey) const {
    nlohmann::json body = select.is_object() ? select : nlohmann::json::object();
    body["newHostKey"] = newHostKey;
    // The reply lists the identifiers of the sessions that were rekeyed.
    return Admin("POST", "/rekey-ssh", body).at("rekeyed").get<std::vector<std::string>>();
}

int TServiceSim::TellDeveloper(const std::string& account, const nlohmann::json& message, const std::string& frame,
                               int fragments) const {
    // The fields of message are sent at the top level of the body, next to account, frame and
    // fragments.
    nlohmann::json body = message;
    body["account"] = account;
    body["frame"] = frame;
    body["fragments"] = fragments;
    return Admin("POST", "/tell-developer", body).at("sent");
}

int TServiceSim::StallStream(const std::string& account, bool stall) const {
    return Admin("POST", "/stall-stream", {{"account", account}, {"stall", stall}}).at("stalled");
}

// The condition is checked before the deadline, so a condition already true returns true even with
// a zero deadline; otherwise it is checked about every 20 ms, about 50 times for one second.
bool TServiceSim::WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace qv
