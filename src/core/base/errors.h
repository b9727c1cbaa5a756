#pragma once

// Every failure of the agent is an exception of its own type whose what()
// is a finished English sentence for the user.

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace obrisk {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server refused a request (any HTTP error but 401).
class ApiException : public Error {
public:
    ApiException(int status, const std::string& message) : Error(message), _status(status) {}
    int status() const { return _status; }

private:
    int _status;
};

// The server answered 401: the pairing is gone.
class UnauthorizedException : public Error {
public:
    UnauthorizedException() : Error("This device was disconnected from Zenthra. Pair it again.") {}
};

// A request or an awaited operation ran past its time limit.
class TimeoutError : public Error {
public:
    explicit TimeoutError(const std::string& message = "The operation timed out.") : Error(message) {}
};

// Why the server's certificate was refused, in terms the user can act on.
struct CertificateRefusal {
    enum class Reason { untrusted, otherName, expired, notYetValid };
    Reason reason;
    // For otherName: the names the certificate is for.
    std::vector<std::string> names;
};

// The HTTP client failed below HTTP (refused, host lookup, TLS, dropped).
// `code` is the client's network error code (QNetworkReply::NetworkError).
class TransportError : public Error {
public:
    TransportError(int code, const std::string& message, std::optional<CertificateRefusal> refusal = std::nullopt)
        : Error(message), _code(code), _refusal(std::move(refusal)) {}
    int code() const { return _code; }
    // Set when a TLS handshake failed over the server's certificate.
    const std::optional<CertificateRefusal>& certificateRefusal() const { return _refusal; }

private:
    int _code;
    std::optional<CertificateRefusal> _refusal;
};

// A value of the wrong JSON type or shape: in a server reply or a payload.
class TypeError : public Error {
public:
    using Error::Error;
};

// A plain state error; its text form is "Bad state: " + message.
class StateError : public Error {
public:
    explicit StateError(const std::string& message) : Error("Bad state: " + message) {}
};

// A file-system call failed: the OS error number, its message and the path.
class FileSystemError : public Error {
public:
    FileSystemError(int errorNumber, const std::string& osMessage, const std::string& path)
        : Error(osMessage + ": " + path), _errno(errorNumber), _osMessage(osMessage), _path(path) {}
    int errorNumber() const { return _errno; }
    const std::string& osMessage() const { return _osMessage; }
    const std::string& path() const { return _path; }

private:
    int _errno;
    std::string _osMessage;
    std::string _path;
};

// The command cannot run now; the server should offer it again later.
class DeferCommand : public Error {
public:
    using Error::Error;
};

// A path refused by the sandbox; what() is exactly the message.
class SandboxViolation : public Error {
public:
    using Error::Error;
};

// An expected failure of a command, with an optional machine-readable code.
class CommandFailure : public Error {
public:
    explicit CommandFailure(const std::string& message, std::optional<std::string> code = std::nullopt)
        : Error(message), _code(std::move(code)) {}
    const std::optional<std::string>& code() const { return _code; }

private:
    std::optional<std::string> _code;
};

// The trashed item is gone (emptied or restored elsewhere).
class NotInTrash : public Error {
public:
    explicit NotInTrash(const std::string& path)
        : Error("It's no longer in the trash (it may have been emptied): " + path), _path(path) {}
    const std::string& path() const { return _path; }

private:
    std::string _path;
};

// The server cancelled the transfer (HTTP 410).
class TransferGone : public Error {
public:
    TransferGone() : Error("Transfer was canceled") {}
};

// The user text of any failure: its what(), or a general sentence for
// something that is not a std::exception or has no text.
std::string errorText(const std::exception_ptr& failure);

// Whether a failed request may succeed when sent again unchanged: the
// transport failed, it timed out, or the server was busy (429) or failing
// (5xx). Any other refusal stays a refusal.
bool isWorthRetrying(const std::exception_ptr& failure);

// Throws CommandFailure when a command's text `key` holds a NUL character:
// the operating system would take a name or path only up to it.
void refuseNul(std::string_view text, std::string_view key);

// Throws FileSystemError for the current errno and the given path.
[[noreturn]] void throwErrno(const std::string& path);
[[noreturn]] void throwErrno(int errorNumber, const std::string& path);

}  // namespace obrisk
