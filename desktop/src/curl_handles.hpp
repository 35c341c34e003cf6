#pragma once
// What the HTTP client's libcurl transfer uses: owners for the easy handle and the header list,
// and the socket opener.
#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>

#include "base/scoped_handle.hpp"

namespace pordavix::desktop {

// Sockets close-on-exec, so that a process started meanwhile does not inherit a connection.
inline curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

using CurlEasyPtr = std::unique_ptr<CURL, base::ReleaseWith<curl_easy_cleanup>>;
using CurlListPtr = std::unique_ptr<curl_slist, base::ReleaseWith<curl_slist_free_all>>;

}  // namespace pordavix::desktop
