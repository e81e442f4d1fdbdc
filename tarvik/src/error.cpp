/*
 * errorName maps Error values to printable names, and errnoToError translates errno codes into
 * Error values. lastError applies that translation to the current errno.
 */
#include <tarvik/error.hpp>

#include <cerrno>

namespace tarvik {

// Each name is the enumerator prefixed with "error.". The switch has no default, so a value
// matching no case falls through to the final return.
std::string_view errorName(Error err) noexcept {
    switch (err) {
        case Error::OutOfMemory: return "error.OutOfMemory";
        case Error::HeaderTooBig: return "error.HeaderTooBig";
        case Error::BodyTooBig: return "error.BodyTooBig";
        case Error::UnknownMethod: return "error.UnknownMethod";
        case Error::InvalidRequestTarget: return "error.InvalidRequestTarget";
        case Error::UnknownProtocol: return "error.UnknownProtocol";
        case Error::UnsupportedProtocol: return "error.UnsupportedProtocol";
        case Error::InvalidHeaderLine: return "error.InvalidHeaderLine";
        case Error::InvalidContentLength: return "error.InvalidContentLength";
        case Error::TooLarge: return "error.TooLarge";
        case Error::InvalidIPAddressFormat: return "error.InvalidIPAddressFormat";
        case Error::NameTooLong: return "error.NameTooLong";
        case Error::InvalidRoutePattern: return "error.InvalidRoutePattern";
        case Error::WouldBlock: return "error.WouldBlock";
        case Error::BrokenPipe: return "error.BrokenPipe";
        case Error::ConnectionResetByPeer: return "error.ConnectionResetByPeer";
        case Error::ConnectionClosed: return "error.ConnectionClosed";
        case Error::EndOfStream: return "error.EndOfStream";
        case Error::ReadFailed: return "error.ReadFailed";
        case Error::WriteFailed: return "error.WriteFailed";
        case Error::Timeout: return "error.Timeout";
        case Error::AddressInUse: return "error.AddressInUse";
        case Error::AddressNotAvailable: return "error.AddressNotAvailable";
        case Error::AccessDenied: return "error.AccessDenied";
        case Error::ProcessFdQuotaExceeded: return "error.ProcessFdQuotaExceeded";
        case Error::SystemFdQuotaExceeded: return "error.SystemFdQuotaExceeded";
        case Error::SystemResources: return "error.SystemResources";
        case Error::FileDescriptorInvalid: return "error.FileDescriptorInvalid";
        case Error::AlreadyExists: return "error.AlreadyExists";
        case Error::NotFound: return "error.NotFound";
        case Error::InvalidArgument: return "error.InvalidArgument";
        case Error::ConnectionAborted: return "error.ConnectionAborted";
        case Error::ConnectionRefused: return "error.ConnectionRefused";
        case Error::NetworkUnreachable: return "error.NetworkUnreachable";
        case Error::SocketNotConnected: return "error.SocketNotConnected";
        case Error::Unexpected: return "error.Unexpected";
        case Error::ReservedFlags: return "error.ReservedFlags";
        case Error::InvalidMessageType: return "error.InvalidMessageType";
        case Error::UnfragmentedContinuation: return "error.UnfragmentedContinuation";
        case Error::NestedFragment: return "error.NestedFragment";
        case Error::FragmentedControl: return "error.FragmentedControl";
        case Error::LargeControl: return "error.LargeControl";
        case Error::ReasonTooLong: return "error.ReasonTooLong";
        case Error::CompressionError: return "error.CompressionError";
        case Error::CompressionDisabled: return "error.CompressionDisabled";
        case Error::Closed: return "error.Closed";
    }
    return "error.Unknown";  // unreachable for a valid enumerator
}

// Several codes fold into one Error: EACCES and EPERM become AccessDenied, ENOMEM and ENOBUFS
// become SystemResources, and ENETUNREACH and EHOSTUNREACH become NetworkUnreachable. Any code not
// listed, 0 included, becomes Unexpected.
Error errnoToError(int errnum) noexcept {
    switch (errnum) {
        case EAGAIN: return Error::WouldBlock;  // EWOULDBLOCK is the same value on Linux
        case EPIPE: return Error::BrokenPipe;
        case ECONNRESET: return Error::ConnectionResetByPeer;
        case ETIMEDOUT: return Error::Timeout;
        case EADDRINUSE: return Error::AddressInUse;
        case EADDRNOTAVAIL: return Error::AddressNotAvailable;
        case EACCES:
        case EPERM: return Error::AccessDenied;
        case EMFILE: return Error::ProcessFdQuotaExceeded;
        case ENFILE: return Error::SystemFdQuotaExceeded;
        case ENOMEM:
        case ENOBUFS: return Error::SystemResources;
        case EBADF: return Error::FileDescriptorInvalid;
        case EEXIST: return Error::AlreadyExists;
        case ENOENT: return Error::NotFound;
        case EINVAL: return Error::InvalidArgument;
        case ECONNABORTED: return Error::ConnectionAborted;
        case ECONNREFUSED: return Error::ConnectionRefused;
        case ENETUNREACH:
        case EHOSTUNREACH: return Error::NetworkUnreachable;
        case ENOTCONN: return Error::SocketNotConnected;
        case ENAMETOOLONG: return Error::NameTooLong;
        default: return Error::Unexpected;
    }
}

// Call this straight after the failing system call, before anything else can overwrite errno.
Error lastError() noexcept { return errnoToError(errno); }

}  // namespace tarvik
