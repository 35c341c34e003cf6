#pragma once
// The floor the phone link is measured against: a bare WebSocket echo server on Boost.Beast, the
// least a server over the same loopback, the same WebSocket library and the same client code can
// cost. It runs in a process of its own (the benchmark's executable started again with
// --echo-server), announces its port as the agent harness does ({"event":"listening","port":N})
// and ends when its standard input ends.
namespace pordavix::bench {

// Serves on 127.0.0.1 with this many threads; the exit status.
int run_echo_server(unsigned threads);

}  // namespace pordavix::bench
