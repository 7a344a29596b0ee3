#pragma once
// The runtime side of a connection as the runtime console drives the engine: it reads the stream messages it
// is handed, opens one remote forward per tunnel of a connect order and answers "connected" or "error" per
// tunnel, closes the connection on a matching disconnect order, and answers the password challenge with the
// bcrypt hash of its password. Everything runs on the thread that hands it the messages.

#include "System.h"

#include <functional>
#include <string>
#include <vector>

namespace qv {

class TRuntimeSide {
public:
    // send: puts one text on the runtime's event stream.
    TRuntimeSide(std::string keyId, std::string password, std::string apiHost,
                 std::function<void(const std::string&)> send);

    // One incoming stream message (its text).
    void Message(const std::string& text);
    // Ends the connection; with notify the service is told ("disconnected" with the key identifier).
    std::string CloseConnection(bool notify);

    TRuntime Runtime;
    std::string ConnectionTag;
    // Error texts the console would have written to its log.
    std::vector<std::string> Log;
    int ConnectOrders = 0;
    int PasswordAnswers = 0;

private:
    std::string OpenConnection();
    void AnswerPassword(const std::string& challenge);

    std::string Password;
    std::string ApiHost;
    std::function<void(const std::string&)> Send;
};

// The bcrypt answer to a "$<version>$<cost>$<salt>" challenge, in the "$2b$" form; empty when bcrypt refuses
// the cost or the salt. A cost that is not a whole number counts as 10.
std::string BcryptAnswer(const std::string& challenge, const std::string& password);

} // namespace qv
