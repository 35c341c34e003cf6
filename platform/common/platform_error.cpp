#include "platform/common/platform_error.hpp"

namespace pordavix::platform {

PlatformError hresult_error(std::int32_t hresult) {
  // The platform's message table for the codes the stand-in reports; codes of the audio client
  // and others without a message of their own give an empty message.
  switch (static_cast<std::uint32_t>(hresult)) {
    case 0x80004003u: return {hresult, "Invalid pointer"};
    case 0x80004005u: return {hresult, "Unspecified error"};
    case 0x80070005u: return {hresult, "Access is denied."};
    case 0x80070490u: return {hresult, "Element not found."};
    case 0x80010108u: return {hresult, "The object invoked has disconnected from its clients."};
    case 0x80010106u: return {hresult, "Cannot change thread mode after it is set."};
    case 0x8007000Eu: return {hresult, "Not enough memory resources are available to complete this operation."};
    case 0x80070057u: return {hresult, "The parameter is incorrect."};
    case 0x8000000Bu: return {hresult, "The operation attempted to access data outside the valid range"};
    case 0x80040154u: return {hresult, "Class not registered"};
    case 0x800401F0u: return {hresult, "CoInitialize has not been called."};
    default: return {hresult, ""};
  }
}

}  // namespace pordavix::platform
