#pragma once
// What the HTTP client's libcurl transfer uses: owners for the easy handle and the header list,
// and the socket opener.
#include <curl/curl.h>
#include <sys/socket.h>

namespace pordavix::desktop {

// Sockets close-on-exec, so that a process started meanwhile does not inherit a connection.
inline curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace pordavix::desktop
