/*
 * Builds PlatformError values and message texts from HRESULTs and Win32 codes using two fixed
 * lookup tables. An HRESULT whose upper half marks it as carrying a Win32 code is looked up by its
 * low 16 bits in the Win32 table; any other is looked up whole in the HRESULT table. Codes in
 * neither table give an empty message, which PlatformError::display then shows as the hex code
 * alone. format_message consults only the Win32 table plus success, and gives nothing instead of
 * an empty text.
 */
#include "platform/common/platform_error.hpp"

#include <string_view>

namespace pordavix::platform {
namespace {

// Example: 0x80070005 masks to 0x80070000 and carries code 5; 0x80004005 masks to 0x80040000 and
// carries none.
bool carries_win32(std::uint32_t hresult) { return (hresult & 0xFFFF0000u) == 0x80070000u; }

// The platform's messages for the Win32 error codes the stand-in reports, Winsock's included;
// empty for a code without one here.
std::string_view win32_text(std::uint32_t code) {
  // Takes the bare Win32 code, so the Winsock codes sit in the same table as the others.
  switch (code) {
    case 2: return "The system cannot find the file specified.";
    case 3: return "The system cannot find the path specified.";
    case 5: return "Access is denied.";
    case 6: return "The handle is invalid.";
    case 8: return "Not enough memory resources are available to process this command.";
    case 14: return "Not enough memory resources are available to complete this operation.";
    case 18: return "There are no more files.";
    case 24: return "The program issued a command but the command length is incorrect.";
    case 87: return "The parameter is incorrect.";
    case 122: return "The data area passed to a system call is too small.";
    case 1155: return "No application is associated with the specified file for this operation.";
    case 1168: return "Element not found.";
    case 1223: return "The operation was canceled by the user.";
    case 1400: return "Invalid window handle.";
    // Winsock
    case 10004: return "A blocking operation was interrupted by a call to WSACancelBlockingCall.";
    case 10014: return "The system detected an invalid pointer address in attempting to use a pointer argument in a call.";
    case 10022: return "An invalid argument was supplied.";
    case 10024: return "Too many open sockets.";
    case 10038: return "An operation was attempted on something that is not a socket.";
    case 10042: return "An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt call.";
    case 10043: return "The requested protocol has not been configured into the system, or no implementation for it exists.";
    case 10044: return "The support for the specified socket type does not exist in this address family.";
    case 10045: return "The attempted operation is not supported for the type of object referenced.";
    case 10047: return "An address incompatible with the requested protocol was used.";
    case 10048: return "Only one usage of each socket address (protocol/network address/port) is normally permitted.";
    case 10049: return "The requested address is not valid in its context.";
    case 10050: return "A socket operation encountered a dead network.";
    case 10053: return "An established connection was aborted by the software in your host machine.";
    case 10054: return "An existing connection was forcibly closed by the remote host.";
    case 10055: return "An operation on a socket could not be performed because the system lacked sufficient buffer space or because a queue was full.";
    case 10057: return "A request to send or receive data was disallowed because the socket is not connected and (when sending on a datagram socket using a sendto call) no address was supplied.";
    case 10060: return "A connection attempt failed because the connected party did not properly respond after a period of time, or established connection failed because connected host has failed to respond.";
    case 10061: return "No connection could be made because the target machine actively refused it.";
    case 10091: return "WSAStartup cannot function at this time because the underlying system it uses to provide network services is currently unavailable.";
    case 10092: return "The Windows Sockets version requested is not supported.";
    case 10093: return "Either the application has not called WSAStartup, or WSAStartup failed.";
    case 10108: return "No such service is known. The service cannot be found in the specified name space.";
    // An unlisted code yields an empty view, which callers turn into an empty message or into
    // nothing.
    default: return {};
  }
}

// The platform's messages for the other HRESULTs the stand-in reports; codes of the audio
// client and others without a message of their own give an empty message.
std::string_view hresult_text(std::uint32_t hresult) {
  // Matched on the full 32-bit value; hresult_error reaches this table only for codes that carry
  // no Win32 code.
  switch (hresult) {
    case 0x80004003u: return "Invalid pointer";
    case 0x80004005u: return "Unspecified error";
    case 0x80010108u: return "The object invoked has disconnected from its clients.";
    case 0x80010106u: return "Cannot change thread mode after it is set.";
    case 0x8000000Bu: return "The operation attempted to access data outside the valid range";
    case 0x80040154u: return "Class not registered";
    case 0x800401F0u: return "CoInitialize has not been called.";
    default: return {};
  }
}

}  // namespace

PlatformError hresult_error(std::int32_t hresult) {
  // The unsigned copy lets the mask and the switch work on failure codes, which are negative as
  // std::int32_t.
  const auto h = static_cast<std::uint32_t>(hresult);
  // Example: E_ACCESSDENIED_HR takes the Win32 branch with code 5 and gets "Access is denied."; 0
  // is not in hresult_text, so hresult_error(0) gets an empty message.
  return {hresult, std::string(carries_win32(h) ? win32_text(h & 0xFFFFu) : hresult_text(h))};
}

// Example: code 1168 becomes 0x80070490, the value of E_NOTFOUND_HR, with "Element not found.";
// zero and negative codes pass through unchanged and are looked up as HRESULTs.
PlatformError win32_error(std::int32_t code) { return hresult_error(hresult_from_win32(code)); }

// Expects the bare code: win32_message(5) finds the text, while win32_message(0x80070005) falls to
// the default and gives an empty string.
std::string win32_message(std::uint32_t code) { return std::string(win32_text(code)); }

std::optional<std::string> format_message(std::int32_t hresult) {
  // Success has a text here though hresult_text has none, so format_message(0) and
  // hresult_error(0) differ.
  if (hresult == 0) return "The operation completed successfully.";
  const auto h = static_cast<std::uint32_t>(hresult);
  // HRESULTs carrying no Win32 code give nothing, even those that hresult_text has a message for.
  if (!carries_win32(h)) return std::nullopt;
  const auto text = win32_text(h & 0xFFFFu);
  // A Win32-carrying code missing from the table also gives nothing rather than an empty string.
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace pordavix::platform
